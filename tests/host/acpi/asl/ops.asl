/*
 * Opcode tests for the AML interpreter, compiled by iasl at build time and
 * run by tests/host/acpi/asl_test.cpp. Each method returns what the test
 * checks; the fields live in a SystemMemory region the test lays out.
 */
DefinitionBlock ("", "DSDT", 2, "VESK", "OPS", 1)
{
    Name (PKG1, Package (0x04) {One, 0x02})
    Name (BUF1, Buffer (0x04) {0x01, 0x02, 0x03, 0x04})
    Name (STR1, "abc")
    Mutex (MTX0, 0x00)
    Event (EVT0)
    Device (DEV1)
    {
    }
    Device (DEV0)
    {
        Name (_ADR, Zero)
    }

    OperationRegion (RAM0, SystemMemory, 0x00200000, 0x10)
    Field (RAM0, ByteAcc, NoLock, Preserve)
    {
        F0P,    4
    }
    Field (RAM0, ByteAcc, NoLock, WriteAsOnes)
    {
        Offset (0x01),
        F1O,    4
    }
    Field (RAM0, ByteAcc, NoLock, WriteAsZeros)
    {
        Offset (0x02),
        F2Z,    4
    }
    Field (RAM0, DWordAcc, NoLock, Preserve)
    {
        Offset (0x04),
        FDW,    32
    }
    Field (RAM0, ByteAcc, NoLock, Preserve)
    {
        Offset (0x08),
            ,   6,
        F3B,    3
    }
    Name (LEN1, 0x02)
    OperationRegion (RAM1, SystemMemory, 0x00200010, LEN1)
    Field (RAM1, ByteAcc, NoLock, Preserve)
    {
        Offset (0x01),
        FOUT,   16
    }

    Method (ADD1, 0, NotSerialized) { Return (Add (Ones, One)) }
    Method (SUB1, 0, NotSerialized) { Return (Subtract (Zero, One)) }
    Method (MUL1, 0, NotSerialized) { Return (Multiply (0x0000000100000003, 0x0000000100000005)) }
    Method (SHL1, 1, NotSerialized) { Return (ShiftLeft (One, Arg0)) }
    Method (SHR1, 1, NotSerialized) { Return (ShiftRight (Ones, Arg0)) }
    Method (NAN1, 0, NotSerialized) { Return (NAnd (0x0F, 0x03)) }
    Method (XOR1, 0, NotSerialized) { Return (XOr (0x0F, 0x3C)) }
    Method (MOD1, 0, NotSerialized) { Return (Mod (0x11, 0x05)) }
    Method (DIV1, 0, NotSerialized)
    {
        Divide (0x07, 0x02, Local0, Local1)
        Local2 = Package (0x02) {}
        Local2 [Zero] = Local0
        Local2 [One] = Local1
        Return (Local2)
    }
    Method (DIV0, 1, NotSerialized)
    {
        Local1 = 0x55
        Divide (0x07, Arg0, Local0, Local1)
        Return (Local1)
    }
    Method (FSL1, 1, NotSerialized) { Return (FindSetLeftBit (Arg0)) }
    Method (FSR1, 1, NotSerialized) { Return (FindSetRightBit (Arg0)) }
    Method (INC1, 0, NotSerialized)
    {
        Local0 = Ones
        Local0++
        Return (Local0)
    }
    Method (DEC1, 0, NotSerialized)
    {
        Local0 = Zero
        Local0--
        Return (Local0)
    }
    Method (LAN1, 0, NotSerialized)
    {
        Local0 = Zero
        Local1 = LAnd (Zero, INC2 ())
        Return (Local1)
    }
    Name (CNT2, Zero)
    Method (INC2, 0, NotSerialized)
    {
        CNT2++
        Return (One)
    }

    Method (TOH1, 1, NotSerialized) { Return (ToHexString (Arg0)) }
    Method (TOD1, 1, NotSerialized) { Return (ToDecimalString (Arg0)) }
    Method (TOB1, 0, NotSerialized) { Return (ToBuffer (0x0102)) }
    Method (TOI1, 0, NotSerialized) { Return (ToInteger (Buffer (0x03) {0x01, 0x02, 0x03})) }
    Method (TOI2, 0, NotSerialized) { Return (ToInteger (Buffer (0x0A) {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) }
    Method (BFS1, 0, NotSerialized)
    {
        Local0 = Buffer (0x08) {0x01, 0x02}
        Return (SizeOf (Local0))
    }
    Method (BFS2, 0, NotSerialized)
    {
        Local0 = Buffer (0x02) {0x01, 0x02, 0x03, 0x04}
        Return (SizeOf (Local0))
    }
    Method (PKS1, 0, NotSerialized) { Return (SizeOf (PKG1)) }
    Method (STS1, 0, NotSerialized)
    {
        Local0 = "hello"
        Return (SizeOf (Local0))
    }

    Method (STE1, 0, NotSerialized) { Return (LEqual ("abc", "abd")) }
    Method (STE2, 0, NotSerialized) { Return (LEqual ("abc", "abc")) }
    Method (STL1, 0, NotSerialized) { Return (LLess ("abc", "abd")) }
    Method (STL2, 0, NotSerialized) { Return (LGreater ("abcd", "abc")) }
    Method (BFE1, 0, NotSerialized) { Return (LEqual (Buffer () {0x01, 0x02}, Buffer () {0x01, 0x03})) }
    Method (LNE1, 0, NotSerialized) { Return (LNotEqual (0x05, 0x06)) }
    Method (LGE1, 0, NotSerialized) { Return (LGreaterEqual (0x05, 0x06)) }

    Method (WHL1, 0, NotSerialized)
    {
        Local0 = Zero
        Local1 = Zero
        While (One)
        {
            Local0++
            If ((Local0 > 0x0A)) { Break }
            If ((Local0 & One)) { Continue }
            Local1 += Local0
        }
        Return (Local1)
    }
    Method (RET1, 0, NotSerialized)
    {
        Local0 = 0x05
        While (Local0)
        {
            Return (Local0)
        }
        Return (Zero)
    }
    Method (IFE1, 1, NotSerialized)
    {
        If (Arg0)
        {
            If (Zero) { Local0 = One }
        }
        Else
        {
            Local0 = 0x02
        }
        Return (ObjectType (Local0))
    }
    Method (ARG7, 7, NotSerialized) { Return ((Arg0 + Arg1 + Arg2 + Arg3 + Arg4 + Arg5 + (Arg6 * 0x64))) }
    Method (CAL7, 0, NotSerialized) { Return (ARG7 (0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07)) }
    Method (LOC8, 0, NotSerialized)
    {
        Local0 = 0x01
        Local1 = 0x02
        Local2 = 0x03
        Local3 = 0x04
        Local4 = 0x05
        Local5 = 0x06
        Local6 = 0x07
        Local7 = 0x08
        Return ((Local0 + Local1 + Local2 + Local3 + Local4 + Local5 + Local6 + Local7))
    }

    Method (IDX1, 0, NotSerialized)
    {
        PKG1 [One] = 0x09
        Return (DerefOf (PKG1 [One]))
    }
    Method (IDX2, 0, NotSerialized)
    {
        BUF1 [0x02] = 0x33
        Return (BUF1)
    }
    Method (IDX3, 0, NotSerialized) { Return (Index (PKG1, 0x04)) }
    Method (REF1, 0, NotSerialized)
    {
        Index (BUF1, Zero, Local0)
        Return (DerefOf (Local0))
    }
    Method (CRF1, 0, NotSerialized)
    {
        CreateDWordField (BUF1, Zero, DW0)
        DW0 = 0x11223344
        Return (BUF1)
    }
    Method (CRF2, 0, NotSerialized)
    {
        CreateField (BUF1, 0x04, 0x08, BF8)
        Return (BF8)
    }
    Method (CRF3, 0, NotSerialized)
    {
        Local0 = Buffer (0x02) {}
        CreateDWordField (Local0, 0x04, DWX)
        Return (DWX)
    }
    Method (CRF4, 0, NotSerialized)
    {
        Local0 = Buffer (0x02) {0xFF, 0xFF}
        CreateBitField (Local0, 0x09, BIT9)
        BIT9 = Zero
        Return (Local0)
    }
    Method (NTF1, 0, NotSerialized)
    {
        Notify (DEV0, 0x80)
        Notify (DEV1, 0x02)
    }
    Method (MTX1, 0, NotSerialized)
    {
        Local0 = Acquire (MTX0, 0xFFFF)
        Release (MTX0)
        Signal (EVT0)
        Reset (EVT0)
        Sleep (0x0A)
        Stall (0x0A)
        Return (Local0)
    }
    Method (REV1, 0, NotSerialized) { Return (Revision) }
    Method (CND1, 0, NotSerialized) { Return (CondRefOf (\NOPE)) }
    Method (CND2, 0, NotSerialized) { Return (CondRefOf (DEV0)) }
    Method (OBT1, 0, NotSerialized) { Return (ObjectType (DEV0)) }
    Method (OBT2, 0, NotSerialized) { Return (ObjectType (F0P)) }
    Method (NAM1, 0, NotSerialized)
    {
        Name (LOCN, 0x05)
        LOCN++
        Return (LOCN)
    }
    Method (ROLL, 0, NotSerialized)
    {
        Local0 = Package (0x03) {0x01, 0x02, 0x03}
        Local1 = Buffer (0x40) {}
        Return (SizeOf (Local0))
    }
    Method (STRW, 0, NotSerialized)
    {
        Local0 = STR1
        Local0 [Zero] = 0x41
        Return (Local0)
    }

    Method (FLDW, 0, NotSerialized)
    {
        F0P = 0x05
        F1O = 0x05
        F2Z = 0x05
        FDW = 0x11223344
        F3B = 0x05
    }
    Method (FLDR, 0, NotSerialized) { Return (Package (0x03) {F0P, FDW, F3B}) }
    Method (FLDX, 0, NotSerialized) { Return (FOUT) }

    Method (HEAP, 0, NotSerialized)
    {
        Local0 = Zero
        Local2 = Package (0x20) {}
        While ((Local0 < 0x20))
        {
            Local2 [Local0] = Buffer (0x4000) {}
            Local0++
        }
    }
    Method (LOOP, 0, NotSerialized)
    {
        While (One) {}
    }
    Method (DEEP, 0, NotSerialized) { DEEP () }
}
