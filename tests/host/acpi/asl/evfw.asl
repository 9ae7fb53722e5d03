/*
 * The firmware of a test machine for the ACPI event layer, added to QEMU's
 * tables with -acpitable (and to the host tests' firmware): a lid, a power
 * button, a control-method battery and an AC adapter that read the kernel's
 * test mailbox at physical 0x9F00 (lid, percent, battery state, AC), and
 * GPE methods 3 (lid), 4 (battery) and 5 (AC) issuing the matching Notify.
 * The battery's last full capacity is 10000, so remaining = percent x 100.
 */
DefinitionBlock ("", "SSDT", 2, "VESK", "EVTEST", 1)
{
    OperationRegion (\MBOX, SystemMemory, 0x9F00, 4)
    Field (\MBOX, ByteAcc, NoLock, Preserve)
    {
        MLID, 8,
        MPCT, 8,
        MSTA, 8,
        MACO, 8
    }

    Scope (\_SB)
    {
        Device (LID0)
        {
            Name (_HID, EisaId ("PNP0C0D"))
            Method (_LID, 0, NotSerialized)
            {
                Return (MLID)
            }
        }

        Device (PWRB)
        {
            Name (_HID, EisaId ("PNP0C0C"))
        }

        Device (BAT0)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, One)
            Name (BSTP, Package (4) { 0, 1000, 0, 11100 })
            Method (_STA, 0, NotSerialized)
            {
                Return (0x1F)
            }
            Method (_BIF, 0, NotSerialized)
            {
                Return (Package (13)
                {
                    1, 10000, 10000, 1, 11100, 500, 100, 10, 10,
                    "VESK-1", "0001", "LION", "Zandoria"
                })
            }
            Method (_BST, 0, NotSerialized)
            {
                BSTP [0] = MSTA
                BSTP [2] = MPCT * 100
                Return (BSTP)
            }
        }

        Device (ADP0)
        {
            Name (_HID, "ACPI0003")
            Method (_PSR, 0, NotSerialized)
            {
                Return (MACO)
            }
        }
    }

    Scope (\_GPE)
    {
        Method (_L03, 0, NotSerialized)
        {
            Notify (\_SB.LID0, 0x80)
        }
        Method (_E04, 0, NotSerialized)
        {
            Notify (\_SB.BAT0, 0x80)
        }
        Method (_E05, 0, NotSerialized)
        {
            Notify (\_SB.ADP0, 0x80)
        }
    }
}
