/*
 * Static battery, AC adapter and thermal-zone objects for the battery scan:
 * every value is a constant of the table, found without running any AML.
 */
DefinitionBlock ("", "SSDT", 2, "VESK", "BATTEST", 1)
{
    ThermalZone (\_TZ.TZ00)
    {
        Name (_TMP, 0x0E2C)
    }

    Scope (\_SB)
    {
        Device (BAT1)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_STA, 0x1F)
            Name (_BST, Package (4) { One, 0x01F4, 0x03E8, 0x2EE0 })
            Name (_BIF, Package (13)
            {
                One, 3000, 2985, One, 12000, 300, 100, 10, 10,
                "M123456789012345678901234567890123456789012345678901234567890123456789",
                "42", "LION", "Zandoria"
            })
        }

        Device (ADP1)
        {
            Name (_HID, "ACPI0003")
            Name (_PSR, One)
        }
    }

    // The scan stops eight bytes before the end of a table.
    Name (ENDE, Zero)

}
