/* A revision 1 table: integers are 32 bits wide. */
DefinitionBlock ("", "DSDT", 1, "VESK", "OPS32", 1)
{
    Method (ALL1, 0, NotSerialized) { Return (Ones) }
    Method (ADD1, 0, NotSerialized) { Return (Add (0xFFFFFFFF, One)) }
    Method (NOT0, 0, NotSerialized) { Return (Not (Zero)) }
    Method (LEQ1, 0, NotSerialized) { Return (LEqual (One, One)) }
    Method (TOB1, 0, NotSerialized) { Return (ToBuffer (0x01020304)) }
}
