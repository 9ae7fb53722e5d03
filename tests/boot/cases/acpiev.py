# The ACPI event layer on QEMU's own ACPI hardware: the SCI (9, level and
# active-high by the MADT override), PM1a at 0x600, GPE0 (pc 0xAFE0 with 4
# bytes, q35 0x620 with 16); the fixed power button pressed by QMP
# system_powerdown; a PCI hot-plug on pc raising GPE 1, whose \_GPE._E01
# then runs. Lid, battery and AC come from the test firmware
# tests/host/acpi/asl/evfw.asl, which the build compiles with iasl and the
# cases add with -acpitable; its methods read the kernel's test mailbox.

# The PM1 status of the SCI that carried the press: PWRBTN_STS (bit 8), with
# whatever else was set then (QEMU's timer overflow, bit 0).
PWRBTN_STS = "0x[0-9a-f][13579bdf][0-9a-f]{2}"
EVFW = ["-acpitable", "file={build}/asl/evfw.aml"]


def report(sci="9", arm=r"\d+", meth=r"\d+", lid=r"\d", batt=r"\d", pct=r"\d+", ac=r"\d", pm1a="0x0600",
           ready="1", why="0", pwrb=r"\d", irqs=r"\d+", sts=r"0x[0-9a-f]{4}", mode=r"\d"):
    return ("re:acpiev: ready=%s why=%s sci=%s gpearm=%s meth=%s lid=%s batt=%s pct=%s ac=%s irqs=%s sts=%s "
            r"pm1a=%s pm1en=0x[0-9a-f]{4} evlen=\d+ ioapic=0x[0-9a-f]{8} mode=%s pumpn=\d+ ev=\d+ pwrb=%s"
            % (ready, why, sci, arm, meth, lid, batt, pct, ac, irqs, sts, pm1a, mode, pwrb))


def press_and_plug(plug):
    """Presses the power button while the kernel waits for events and, with
    plug, hot-plugs an e1000 into slot 6 of the pc's PCI bus."""
    def drive(s):
        errors = []
        if not s.wait_line("acpiev: warte ms=9000"):
            return ["the wait loop did not start"]
        s.qmp("system_powerdown")
        if not s.wait_line("acpiev: ev taste", 30):
            errors.append("no power-button event")
        if plug:
            r = s.qmp("device_add", driver="e1000", bus="pci.0", addr="6", id="hot")
            if "error" in r:
                errors.append("device_add: %r" % r)
            elif not s.wait_line("acpiev: ev gpe b=0x01", 30):
                errors.append("GPE 1 did not run")
        return errors
    return drive


CASES = [
    # QEMU's firmware alone: the SCI is routed (level 0x8000, vector 0x25),
    # the DSDT's _E01/_E02 are armed, no lid, battery or AC; the power button
    # is a fixed event, and the hot-plug GPE runs \_GPE._E01 without an error.
    dict(name="acpiev_pc_button_hotplug", cmdline="evself evwait evdump", driver=press_and_plug(True),
         expect=[report(arm="2", meth="2", lid="2", batt="0", pct="0", ac="0", irqs="0", sts="0x0000",
                        mode="3", pwrb="0"),
                 "acpiev: gpe b=0x02 art=1 on=1", "acpiev: gpe b=0x01 art=1 on=1",
                 "acpiev: selbst name ok", "acpiev: selbst reg ok", "acpiev: warte ms=9000",
                 "re:acpiev: rflags=0x0[0-9a-f]{3} ioapic=0x00008025 pm1en=0x0100 sts=0x[0-9a-f]{4}",
                 "acpiev: ev taste", report(arm="2", meth="2", sts=PWRBTN_STS, irqs="[1-9][0-9]*"),
                 "acpiev: ev gpe b=0x01", "acpiev: warte ms=0", "kernel: done"],
         absent=["acpiev: gpe fehler"], status=21, timeout=200),
    dict(name="acpiev_q35_button", cmdline="evwait", qemu=["-M", "q35"], driver=press_and_plug(False),
         expect=[report(arm="2", meth="2", lid="2", batt="0", irqs="0", mode="3", pwrb="0"),
                 "acpiev: warte ms=9000", "acpiev: ev taste",
                 report(arm="2", meth="2", sts=PWRBTN_STS, irqs="[1-9][0-9]*"), "acpiev: warte ms=0", "kernel: done"],
         status=21, timeout=200),
    # The scripted scenario on the test firmware: lid open at 77 %, the lid
    # closes and locks the screen, opens at 40 %, then AC comes and it charges.
    dict(name="acpiev_fake_pc", cmdline="evself evfake evwait", qemu=EVFW,
         expect=["acpiev: setze lid=1 pct=77 zust=1 ac=0",
                 report(arm="5", meth="5", lid="1", batt="1", pct="77", ac="0", pwrb="1"),
                 "acpiev: gpe b=0x02 art=1 on=1", "acpiev: gpe b=0x01 art=1 on=1",
                 "acpiev: gpe b=0x03 art=0 on=1", "acpiev: gpe b=0x04 art=1 on=1", "acpiev: gpe b=0x05 art=1 on=1",
                 "acpiev: selbst name ok", "acpiev: selbst reg ok", "acpiev: warte ms=9000",
                 "acpiev: --- 1 deckel auf, 77 %", "acpiev: fake gpe b=0x03", "acpiev: fake gpe b=0x05",
                 report(lid="1", pct="77", ac="0"),
                 "acpiev: --- 2 deckel ZU", "acpiev: setze lid=0 pct=77 zust=1 ac=0", "acpiev: fake gpe b=0x03",
                 "acpiev: deckel zu -- gesperrt", report(lid="0", pct="77", ac="0"),
                 "acpiev: --- 3 deckel auf, 40 %", "acpiev: deckel auf", "acpiev: fake gpe b=0x04",
                 report(lid="1", pct="40", ac="0"),
                 "acpiev: --- 4 am netz, laedt", "acpiev: setze lid=1 pct=41 zust=2 ac=1", "acpiev: fake gpe b=0x05",
                 report(lid="1", pct="41", ac="1"), "acpiev: warte ms=0", report(lid="1", pct="41", ac="1"),
                 "kernel: done"],
         absent=["acpiev: gpe fehler", "keine Methode", "FEHL"], status=21, timeout=200),
    # q35 with the test firmware and no scripted steps: the devices are found
    # and read once after the stage set the mailbox; GPEs 3-5 lie in the
    # 16-byte GPE0 block beside the DSDT's _E01 and _E02.
    dict(name="acpiev_q35_devices", cmdline="evself evfake", qemu=["-M", "q35"] + EVFW,
         expect=["acpiev: setze lid=1 pct=77 zust=1 ac=0",
                 report(arm="5", meth="5", lid="1", batt="1", pct="77", ac="0", pwrb="1"),
                 "acpiev: gpe b=0x03 art=0 on=1", "acpiev: selbst name ok", "acpiev: selbst reg ok", "kernel: done"],
         status=21),
    # Switched off, or without a namespace: the reason is in why, nothing armed.
    dict(name="acpiev_off", cmdline="noacpiev evself",
         expect=[report(ready="0", why="4", sci="0", arm="0", meth="0", lid="2", pm1a="0x0000", mode="0", pwrb="0"),
                 "acpiev: selbst name ok", "acpiev: selbst reg ok", "kernel: done"], status=21),
    dict(name="acpiev_nohold", cmdline="evnohold",
         expect=[report(ready="0", why="3", arm="0", meth="0", lid="2", mode="3", pwrb="0"), "kernel: done"], status=21),
]
