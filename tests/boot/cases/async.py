# Asynchronous I/O: the ring-3 claim suite of the asynchronous-I/O stage
# with the service's figures, and the bench. The suite exits with its
# failed claims; every claim is required (the foreign-request and death
# claims rest on poll requests that stay parked until their owner dies).
FAST = "nosched noproc "

# Every claim of the suite, in the order it makes them.
CLAIMS = [
    "schnittstelle-da", "a-auftrag-wartet", "a-kein-free-in-flug", "a-ergebnis-vier", "a-danach-frei",
    "a-kein-leck", "b-selber-platz", "b-veraltet", "b-nicht-das-neue-ding", "b-kein-leck", "c-angelegt",
    "c-abgebrochen", "c-nach-abbruch-weg", "c-zweimal-abbrechen", "c-genau-eine-meldung", "c-laufender-abbruch",
    "c-kein-leck", "e-sechzehn-offen", "e-warteschlange-voll", "e-nichtblockierend", "e-zeitgrenze", "e-kein-leck",
    "f-es-gibt-ihn-wirklich", "f-fremder-zustand", "f-fremder-abbruch", "d-tod-raeumt-ab", "d-drei-abgeraeumt",
    "g-kein-fremder-abschluss", "g-kein-leck", "arten-fassung", "arten-schreiben", "arten-schliessen",
    "arten-danach-zu", "arten-kein-leck",
]

ASYNC = ["async: begin", "async: ring 3 beginnt"] + ["  [ ok ] " + c for c in CLAIMS] + [
         "async: 34/34 Zusagen", "async: ring 3 exit=0",
         "re:async: submitted=[1-9][0-9]*", "re:async: completed=[1-9][0-9]*", "re:async: cancelled=[1-9][0-9]*",
         "async: stale=1", "re:async: failed=[0-9]+", "async: full=1", "async: timeouts=2",
         # Every request an ending process leaves behind counts once: the
         # dying child's three and the killed one's queued read.
         "re:async: reaped=[1-9][0-9]*", "async: abandoned=4", "re:async: posted=[1-9][0-9]*",
         "re:async: denied=[0-2]", "re:async: workruns=[1-9][0-9]*",
         # Nothing is left behind: no slot, no completion, no pin, no object.
         "async: used=0", "async: live=0", "async: lost=0", "async: objects=0", "async: inflight=0",
         "async: bytes=112", "async: workers=4", "async: tasks=64", "async: done"]

BENCH = ["re:abench: sync=[0-9]+", "re:abench: async1=[0-9]+", "re:abench: async4=[0-9]+",
         "re:abench: async16=[0-9]+", "re:abench: submit=[0-9]+", "abench: bytes=112", "abench: iters=528",
         "re:async: abench-khz=[0-9]+", "async: abench-workers=4"]

CASES = [
    dict(name="async_stage", cmdline=FAST + "async",
         expect=ASYNC + ["kernel: done"], absent=["abench:"], status=21),
    dict(name="async_off", cmdline=FAST,
         expect=["async: skipped", "kernel: done"], absent=["abench", "async: begin"], status=21),
    # With workers: 16 requests in flight on 4 workers, every phase ends.
    dict(name="async_bench", cmdline=FAST + "abench",
         expect=["async: skipped"] + BENCH + ["kernel: done"], absent=["async: begin"], status=21),
    # Without workers each request runs inside its submission.
    dict(name="async_bench_noawork", cmdline=FAST + "abench noawork",
         expect=["async: skipped"] + BENCH[:7] + ["async: abench-workers=0", "kernel: done"],
         absent=["async: begin"], status=21),
]

# Asynchronous open, read, fsync and close of the file-system stage's
# /hello.txt from ring 3; without that stage ("nofs") the test stays silent.
ASYNC_FS = ["asyncfs: ring 3 beginnt"] + ["  [ ok ] fs-" + c for c in (
    "open-geht", "read-vierzehn", "fsync-ok", "close-ok", "danach-zu", "open-fehlt", "kein-leck")] + [
    "asyncfs: 7/7 Zusagen", "asyncfs: ring 3 exit=0"]
CASES += [
    dict(name="async_fs", cmdline=FAST + "async", expect=["fs: done"] + ASYNC_FS + ["kernel: done"], status=21),
    dict(name="async_fs_without_root", cmdline=FAST + "async nofs", expect=["fs: skipped", "kernel: done"],
         absent=["asyncfs:"], status=21),
]
