/*
 * Odd firmware for the ACPI event layer's host tests: ids of the wrong
 * kind (a lid whose _HID is a String, an AC adapter whose _HID is an
 * integer), a battery with both _BIF and _BIX, a second one with only _BIX
 * and a _BST that fails, a failing GPE method, two methods for GPE 9 and
 * more GPE methods than the table holds.
 */
DefinitionBlock ("", "SSDT", 2, "VESK", "EVODD", 1)
{
    Name (CNTE, 0)
    Name (CNTL, 0)
    Name (CNTF, 0)
    Name (ZRO0, 0)

    Scope (\_SB)
    {
        Device (LIDS)
        {
            Name (_HID, "PNP0C0D")
            Method (_LID, 0, NotSerialized) { Return (1) }
        }

        Device (ACI0)
        {
            Name (_HID, EisaId ("ACP0003"))
            Method (_PSR, 0, NotSerialized) { Return (1) }
        }

        Device (BAT1)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Method (_BIF, 0, NotSerialized)
            {
                Return (Package (13) { 1, 5000, 5000, 1, 5500, 500, 100, 10, 10, "A", "B", "C", "D" })
            }
            Method (_BIX, 0, NotSerialized)
            {
                Return (Package (21) { 0, 1, 9000, 9000, 1, 9900, 900, 90, 100, 0, 0, 0, 0, 0, 0, 10,
                    "A", "B", "C", "D" })
            }
            Method (_BST, 0, NotSerialized) { Return (Package (4) { 1, 0, 4500, 0 }) }
        }

        // A second GPE scope (of a GPE block device): its methods count too.
        Device (GBLK)
        {
            Name (_HID, "ACPI0006")
            Scope (_GPE)
            {
                Method (_L09, 0, NotSerialized) { CNTL++ }
            }
        }

        Device (BAT2)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Method (_BIX, 0, NotSerialized)
            {
                Return (Package (21) { 0, 1, 9000, 8000, 1, 9900, 900, 90, 100, 0, 0, 0, 0, 0, 0, 10,
                    "A", "B", "C", "D" })
            }
            Method (_BST, 0, NotSerialized) { Return (1 / ZRO0) }
        }
    }

    Scope (\_GPE)
    {
        Method (_L07, 0, NotSerialized) { Local0 = 1 / ZRO0 }
        Method (_E09, 0, NotSerialized) { CNTE++ }
        Method (_E10, 0, NotSerialized) { CNTF++ }
        Method (_E11, 0, NotSerialized) { CNTF++ }
        Method (_E12, 0, NotSerialized) { CNTF++ }
        Method (_E13, 0, NotSerialized) { CNTF++ }
        Method (_E14, 0, NotSerialized) { CNTF++ }
        Method (_E15, 0, NotSerialized) { CNTF++ }
        Method (_E16, 0, NotSerialized) { CNTF++ }
        Method (_E17, 0, NotSerialized) { CNTF++ }
        Method (_E18, 0, NotSerialized) { CNTF++ }
        Method (_E19, 0, NotSerialized) { CNTF++ }
        Method (_E1A, 0, NotSerialized) { CNTF++ }
        Method (_E1B, 0, NotSerialized) { CNTF++ }
        Method (_E1C, 0, NotSerialized) { CNTF++ }
        Method (_E1D, 0, NotSerialized) { CNTF++ }
        Method (_E1E, 0, NotSerialized) { CNTF++ }
        Method (_E1F, 0, NotSerialized) { CNTF++ }
        Method (_E20, 0, NotSerialized) { CNTF++ }
        Method (_E21, 0, NotSerialized) { CNTF++ }
        Method (_E22, 0, NotSerialized) { CNTF++ }
        Method (_E23, 0, NotSerialized) { CNTF++ }
        Method (_E24, 0, NotSerialized) { CNTF++ }
        Method (_E25, 0, NotSerialized) { CNTF++ }
        Method (_E26, 0, NotSerialized) { CNTF++ }
        Method (_E27, 0, NotSerialized) { CNTF++ }
        Method (_E28, 0, NotSerialized) { CNTF++ }
        Method (_E29, 0, NotSerialized) { CNTF++ }
        Method (_E2A, 0, NotSerialized) { CNTF++ }
        Method (_E2B, 0, NotSerialized) { CNTF++ }
        Method (_E2C, 0, NotSerialized) { CNTF++ }
        Method (_E2D, 0, NotSerialized) { CNTF++ }
        Method (_E2E, 0, NotSerialized) { CNTF++ }
        Method (_E2F, 0, NotSerialized) { CNTF++ }
    }
}
