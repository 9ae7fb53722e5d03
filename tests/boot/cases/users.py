# Users: the ring-3 identity test as root drops and regains its effective
# uid, gives up root for good through setuid and cannot take it back; a
# forked child keeps the new uid. With "zombie", a child outlives its parent.
USER = ["k13: begin",
        "k13u: uid=0", "k13u: euid=0", "k13u: gid=0", "k13u: egid=0",
        "re:k13u: umask0=[0-9]+", "k13u: umask1=18",
        "k13u: dropeu=7", "k13u: backeu=0", "k13u: setuid=0",
        "k13u: uid=7", "k13u: gid=5", "k13u: reroot=-1",
        "k13u: r=7", "k13u: e=7", "k13u: s=7", "k13u: childu=7", "k13u: done",
        "k13: ring 3 exit=0"]

CASES = [
    dict(name="users_identity", cmdline="k13run zombie",
         expect=USER + ["re:k13z: kid=[0-9]+", "k13z: bye", "re:k13: zombies=[0-9]+ after=[0-9]+",
                        "kernel: done"],
         absent=["k13: skipped"], status=21),
]
