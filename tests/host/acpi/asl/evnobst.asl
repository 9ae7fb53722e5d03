/*
 * A battery without _BST for the ACPI event layer's host tests: it is
 * found, but not present.
 */
DefinitionBlock ("", "SSDT", 2, "VESK", "EVNOBST", 1)
{
    Scope (\_SB)
    {
        Device (BATN)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Method (_BIF, 0, NotSerialized)
            {
                Return (Package (13) { 1, 5000, 5000, 1, 5500, 500, 100, 10, 10, "A", "B", "C", "D" })
            }
        }
    }
}
