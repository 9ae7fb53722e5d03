# Start-up sequence, banner, command line and the end of a run.
HEAD = ["vesk 18973845", "krul kernel r62, profile kernel"]

CASES = [
    dict(name="no_cmdline", cmdline=None,
         lines=HEAD, expect=["re:mb: flags=0x[0-9a-f]+  cmd=/tmp/q[0-9]+/k ?", "vesk: skipped"],
         last="kernel: done", status=21),
    dict(name="default", cmdline="",
         lines=HEAD, expect=["re:mb: flags=0x[0-9a-f]+  cmd=/tmp/q[0-9]+/k ?", "kernel: done"],
         last="kernel: done", status=21),
    dict(name="passwords_masked", cmdline="kryptopw=geheim123 nobus kryptopw2=zweitesPW ata",
         expect=["re:mb: flags=0x[0-9a-f]+  cmd=.* kryptopw=\\*\\*\\* nobus kryptopw2=\\*\\*\\* ata"],
         absent=["geheim123", "zweitesPW"], last="kernel: done", status=21),
    dict(name="noserial", cmdline="noserial",
         lines=HEAD, absent=["mb: flags", "kernel: done"], status=21),
]
