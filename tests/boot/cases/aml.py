# The AML boot stage on QEMU's own firmware: the DSDT loads, _PRT gives the
# 128 routes, and the route of a -device e1000 in slot 3 is the interrupt
# QEMU's "info pci" shows for it (11 on pc; on q35 in APIC mode the IO-APIC
# input 23 of PIRQ H, where "info pci" shows the PIC line 11).

LOADED = r"re:aml: tables=1 nodes=\d+ heap=\d+ us=\d+ err=0"
ROUTED = r"re:aml: routes=128 prtok=1 prtus=\d+ stack=\d+ tiefe=\d+ ladest=\d+"
NO_LEAK = r"re:aml: frames vorher=(\d+) nachher=\1"
E1000 = ["-nic", "none", "-device", "e1000,addr=3"]


def at_least(n):
    """A regex for a decimal count of n (a digit) or more: replies that
    arrive together after a slow tick all count."""
    return "([%d-9]|[1-9][0-9]+)" % n

CASES = [
    dict(name="aml_pc", cmdline="amlleak amldeep", qemu=E1000,
         expect=[LOADED, ROUTED, "aml: gsi 00:03.0 pin=1 aml=11 line=11", "aml: can 0x00",
                 "aml: canpair 0x95", "aml: deep err=6", NO_LEAK, "kernel: done"], status=21),
    dict(name="aml_q35", cmdline="amlleak amlloop amldeep", qemu=["-M", "q35"] + E1000,
         expect=[LOADED, ROUTED, "aml: gsi 00:03.0 pin=1 aml=23 line=11", "aml: loop err=7",
                 "aml: deep err=7", NO_LEAK, "kernel: done"], status=21),
    # The e1000 on q35 takes its INTx on the IO-APIC input _PRT names (23,
    # not the PIC line 11) and its interrupts arrive.
    dict(name="aml_q35_e1000_intx", cmdline="nic nip=10.0.2.15 ngw=10.0.2.2 nping=3 amlleak",
         qemu=["-M", "q35", "-nic", "none", "-netdev", "user,id=n0", "-device", "e1000,netdev=n0,addr=3"],
         expect=[ROUTED, "aml: gsi 00:03.0 pin=1 aml=23 line=11", "nic: queue=32  features=0x100e  irq=intx  master=1",
                 "re:nic: ping_back=%s" % at_least(3), r"re:nic: irqs=[1-9]\d*", "kernel: done"], status=21),
    # Tables above the first GiB are still read after the first process.
    dict(name="aml_2g", cmdline="amlleak", qemu=["-m", "2G"] + E1000,
         expect=[LOADED, ROUTED, NO_LEAK, "kernel: done"], status=21),
    dict(name="aml_bad", cmdline="amlbad",
         expect=[r"re:aml: tables=1 nodes=\d+ heap=\d+ us=\d+ err=4",
                 r"re:aml: routes=0 prtok=0 .*", "kernel: done"], status=21),
    dict(name="aml_off", cmdline="noaml amldump",
         expect=["amldump: n=5", r"re:amltab 0 sig=DSDT len=\d+", r"re:amlhex 44534454[0-9a-f]{56}",
                 "amltab 1 sig=FACP len=116", "amldump: end", "aml: abgestellt", "kernel: done"],
         absent=["aml: tables="], status=21),
]
