# The VM calls from ring 3: after the hypervisor stage has switched SVM on,
# the built-in program's hypervisor test creates, runs, inspects and
# destroys a VM through capabilities and is refused with forged, stale,
# foreign and closed handles; its 14 checks all hold.
FAST = "nosched noproc "
SVM = ["-cpu", "max,+svm,+npt"]

USER = ["hvuser: ring 3 begin",
        "re:hvuser: handle=-?[0-9]+",
        "hvuser: run=2",
        "hvuser: state=3",
        # The count varies with the timer interrupts; the program wants more than 10.
        "re:hvuser: exits=(1[1-9]|[2-9][0-9]|[1-9][0-9][0-9]+)",
        "hvuser: result=4660",
        "hvuser: value=23130",
        "hvuser: 14 / 14"]

CASES = [
    dict(name="hvuser", cmdline=FAST + "hv", qemu=SVM,
         expect=USER + ["hv: ring 3 exit=0", "kernel: done"],
         absent=["hv: ring 3 cpu="], status=21),
    # The process runs on the second CPU, where SVM is switched on by that
    # CPU's own first guest entry.
    dict(name="hvuser_smp2", cmdline=FAST + "hv", qemu=SVM + ["-smp", "2"],
         expect=["hv: ring 3 cpu=1"] + USER + ["hv: ring 3 exit=0", "kernel: done"], status=21),
    # Without SVM the stage stays silent even with "hv".
    dict(name="hvuser_nosvm", cmdline=FAST + "hv", qemu=["-cpu", "max,-svm"],
         expect=["kernel: done"], absent=["hvuser:", "hv: ring 3"], status=21),
]

