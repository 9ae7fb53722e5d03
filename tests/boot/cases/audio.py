# The audio stage on QEMU's AC'97 model: the service's report, a sine played
# through the kernel PCM session and captured by QEMU's wav audio backend,
# whose frequency, length and level the run's WAV file shows.
import os
import struct
import wave

# The capture at the device's own rate, so that no resampling blurs the
# samples; time counted in guest instructions, so that a loaded host slows the
# guest and the sound card alike and the ring never runs dry for that reason.
ICOUNT = ["-icount", "shift=3,sleep=off"]
AC97 = ICOUNT + ["-audiodev", "wav,id=snd0,path={dir}/out.wav,out.frequency=48000", "-device", "AC97,audiodev=snd0"]


HDA = ICOUNT + ["-audiodev", "wav,id=snd0,path={dir}/out.wav,out.frequency=48000", "-device", "intel-hda",
       "-device", "hda-output,audiodev=snd0"]
BOTH = ICOUNT + ["-audiodev", "wav,id=snd0,path={dir}/out.wav,out.frequency=48000", "-device", "AC97,audiodev=snd0",
        "-device", "intel-hda", "-device", "hda-output,audiodev=snd0"]


def tone_runs(samples, level):
    """Runs of samples whose magnitude reaches level: (start, end) pairs,
    gaps shorter than 10 ms bridged."""
    runs, start, quiet = [], None, 0
    for i, v in enumerate(samples):
        if abs(v) >= level:
            if start is None:
                start = i
            quiet = 0
            end = i
        elif start is not None:
            quiet += 1
            if quiet > 480:
                runs.append((start, end + 1))
                start = None
    if start is not None:
        runs.append((start, end + 1))
    return runs


def left_channel(d):
    path = os.path.join(d, "out.wav")
    if not os.path.exists(path):
        return None, ["no out.wav captured"]
    w = wave.open(path, "rb")
    if w.getnchannels() != 2 or w.getsampwidth() != 2:
        return None, ["out.wav is not 16-bit stereo"]
    raw = w.readframes(w.getnframes())
    rate = w.getframerate()
    frames = struct.unpack("<%dh" % (len(raw) // 2), raw)
    return (rate, frames[0::2], frames[1::2]), []


def tone_check(hz, ms, peak, tol_ms=5, short_ms=0):
    """The capture holds one tone of hz for about ms with the given peak,
    the same on both channels, and silence around it. QEMU's HD Audio model
    moves data by the host clock and drops some under host load: short_ms
    allows for that."""
    def after(d):
        got, errors = left_channel(d)
        if errors:
            return errors
        rate, left, right = got
        if left != right:
            errors.append("channels differ")
        runs = tone_runs(left, peak // 4)
        if len(runs) != 1:
            return errors + ["expected one tone, found %d runs" % len(runs)]
        a, b = runs[0]
        length_ms = (b - a) * 1000 / rate
        if length_ms > ms + tol_ms or length_ms < ms - tol_ms - short_ms:
            errors.append("tone lasts %.1f ms, expected %d" % (length_ms, ms))
        body = left[a:b]
        top = max(abs(v) for v in body)
        if abs(top - peak) > peak // 50 + 2:
            errors.append("peak %d, expected %d" % (top, peak))
        crossings = sum(1 for i in range(1, len(body)) if (body[i - 1] < 0) != (body[i] < 0))
        f = crossings * rate / (2.0 * len(body))
        if abs(f - hz) > hz * 0.02:
            errors.append("tone at %.1f Hz, expected %d" % (f, hz))
        outside = [abs(v) for v in left[:a] + left[b:]]
        if outside and max(outside) > peak // 4:
            errors.append("sound outside the tone: %d" % max(outside))
        return errors
    return after


def silent(d):
    got, errors = left_channel(d)
    if errors:
        return errors
    rate, left, right = got
    loud = max([abs(v) for v in left + right] or [0])
    return [] if loud == 0 else ["muted output carries samples up to %d" % loud]


def goertzel(xs, rate, hz):
    import math
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in xs:
        s1, s2 = x + k * s1 - s2, s1
    return math.sqrt(max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / len(xs)


def mix_then_clip(d):
    """One second of 440 Hz and 660 Hz mixed at amplitude 12000 each, then
    half a second of two in-phase 440 Hz tones of 32000 clamped at full scale."""
    got, errors = left_channel(d)
    if errors:
        return errors
    rate, left, right = got
    runs = tone_runs(left, 3000)
    if len(runs) != 2:
        return ["expected two sounds, found %d runs" % len(runs)]
    c, e = runs[1]
    if abs((e - c) * 1000 / rate - 500) > 5:
        errors.append("clipped tone lasts %d frames" % (e - c))
    # QEMU's mixing may take one step off full scale
    flat = sum(1 for v in left[c:e] if abs(v) >= 32766)
    if flat < (e - c) // 4:
        errors.append("clipped tone not held at full scale (%d samples there)" % flat)
    a, b = runs[0]
    if abs((b - a) * 1000 / rate - 1000) > 5:
        errors.append("mix lasts %d frames" % (b - a))
    body = left[a + 2400:a + 2400 + 24000]
    # a full-scale sine of amplitude A gives A / 2 here
    for hz, want in ((440, 6000), (660, 6000), (550, 0), (880, 0)):
        got_level = goertzel(body, rate, hz)
        if abs(got_level - want) > 600:
            errors.append("level at %d Hz is %.0f, expected %d" % (hz, got_level, want))
    return errors


def two_squares(d):
    """A quarter second of 1000 Hz from the PCM write, then a quarter second of
    500 Hz from the mixer stream, both square waves of amplitude 8000; the
    silence between them depends on timing and is left out. QEMU may end the
    run before its last buffered frames reach the file."""
    got, errors = left_channel(d)
    if errors:
        return errors
    rate, left, right = got
    loud = [v for v in left if v != 0]
    if not set(loud) <= {8000, -8000}:
        errors.append("samples other than +-8000 and silence")
    if not 12000 + 11999 - 256 <= len(loud) <= 12000 + 11999:
        errors.append("%d loud frames, expected 23999" % len(loud))
    for body, hz in ((loud[:12000], 1000), (loud[12000:], 500)):
        crossings = sum(1 for i in range(1, len(body)) if (body[i - 1] < 0) != (body[i] < 0))
        f = crossings * rate / (2.0 * max(len(body), 1))
        if abs(f - hz) > hz * 0.02:
            errors.append("part at %.1f Hz, expected %d" % (f, hz))
    return errors


def starved(d):
    """100 ms of tone, silence while the ring runs dry, 60 ms more; then the
    closed session's tone, cut short."""
    got, errors = left_channel(d)
    if errors:
        return errors
    rate, left, right = got
    runs = tone_runs(left, 6000)
    if len(runs) != 3:
        return ["expected three sounds, found %d runs" % len(runs)]
    for (a, b), ms in zip(runs, (100, 60)):
        if abs((b - a) * 1000 / rate - ms) > 5:
            errors.append("a %d ms tone lasts %d frames" % (ms, b - a))
    if (runs[1][0] - runs[0][1]) * 1000 / rate < 200:
        errors.append("no gap while the ring ran dry")
    if (runs[2][1] - runs[2][0]) * 1000 / rate > 470:
        errors.append("the closed tone played on")
    return errors


def starved_then_beep(d):
    """On HD Audio: 100 ms and 60 ms of tone at half volume with silence
    between (the ring plays zeros while dry), then the 880 Hz error beep."""
    got, errors = left_channel(d)
    if errors:
        return errors
    rate, left, right = got
    runs = tone_runs(left, 1500)
    if len(runs) != 3:
        return ["expected three sounds, found %d runs" % len(runs)]
    for (a, b), ms, peak in zip(runs, (100, 60, 90), (12000, 12000, 3000)):
        # QEMU's HD Audio model may drop samples under host load
        length = (b - a) * 1000 / rate
        if length > ms + 5 or length < ms / 2:
            errors.append("a %d ms sound lasts %d frames" % (ms, b - a))
        top = max(abs(v) for v in left[a:b])
        if abs(top - peak) > peak // 50 + 2:
            errors.append("a %d ms sound peaks at %d, expected %d" % (ms, top, peak))
    if (runs[1][0] - runs[0][1]) * 1000 / rate < 200:
        errors.append("no gap while the ring ran dry")
    return errors


_HERE = os.path.dirname(os.path.abspath(__file__))
AUDT_DISK = {"root.img": "python3 %s \"$1\" --init audt" % os.path.join(_HERE, "..", "progdisk.py")}
AUDK_DISK = {"root.img": "python3 %s \"$1\" --init audk" % os.path.join(_HERE, "..", "progdisk.py")}
ATA = ["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"]

SAY_AC97 = ["aud: ready=1", "aud: backend=1", "aud: rate=48000", "aud: channels=2", "aud: bits=16",
            "aud: ringframes=4096", "aud: latencyus=85333", "aud: entryus=2666"]
CASES = [
    dict(name="audio_off", cmdline="", expect=["aud: aus (kein Wort)", "kernel: done"],
         absent=["ac97: bereit"], status=21),
    dict(name="audio_noaudio", cmdline="noaudio audsay", expect=["aud: aus (kein Wort)", "kernel: done"],
         absent=["aud: ready="], status=21),
    dict(name="audio_no_device", cmdline="audio audsay",
         expect=["hda: kein Geraet 04:03 da", "ac97: kein Geraet 04:01 da", "aud: kein Geraet, why2", "kernel: done"],
         absent=["aud: ready="], status=21),
    dict(name="audio_noac97", cmdline="audio audsay noac97", qemu=AC97,
         expect=["hda: kein Geraet 04:03 da", "aud: kein Geraet, why2", "kernel: done"],
         absent=["ac97: ", "aud: ready="], status=21),
    dict(name="audio_ac97_sine", cmdline="audio audsine audsay", qemu=AC97,
         expect=[r"re:ac97: bereit id=0x80860x2415 nam=0x[0-9a-f]+ nabm=0x[0-9a-f]+ ring=0x[0-9a-f]+",
                 r"re:aud: dt_ns=[1-9]\d*", r"re:aud: dframes=[1-9]\d*", r"re:aud: dt_ticks=\d+",
                 r"re:aud: tsc_khz=\d+", "aud: backsteps=0", r"re:aud: polls=\d+", "aud: sinhz=440",
                 "aud: sinms=1000", "aud: sinamp=24000", "aud: sinask=48000", "aud: giveup=0"] + SAY_AC97 +
                ["aud: volume=100", "aud: muted=0", "aud: written=48000", "aud: played=48000", "aud: underruns=0",
                 "aud: beeps=0", "aud: sounds=1", "aud: why=0", "aud: octets=192000", r"re:aud: writes=[1-9]\d*", "aud: streams=0",
                 "aud: ac97_entries=32", "aud: ac97_entryframes=128", "aud: ac97_submits=375",
                 "aud: ac97_starts=1", "aud: ac97_masterreg=0", "aud: ac97_pcmreg=0", "aud: ac97_codec=1",
                 r"re:aud: ac97_dch=\d+", r"re:aud: ac97_vra=[01]", r"re:aud: ac97_irqs=\d+", "aud: irqarmed=1",
                 "aud: irqs=0", "aud: entries=0", "aud: entryframes=0", "kernel: done"],
         absent=["aud: hda_", "aud: lock stuck"], status=21, after=tone_check(440, 1000, 24000)),
    dict(name="audio_ac97_beep_half", cmdline="audio audbeep audhalf", qemu=AC97,
         expect=["kernel: done"], status=21, after=tone_check(880, 90, 3000)),
    dict(name="audio_ac97_muted", cmdline="audio audbeep audnomix noaudirq audsay", qemu=AC97,
         expect=["aud: muted=1", r"re:aud: written=4352", "aud: beeps=1", "aud: ac97_masterreg=32768",
                 "aud: irqarmed=0", "kernel: done"], status=21, after=silent),
    dict(name="audio_ac97_starve_close", cmdline="audio audstarve audclose", qemu=AC97,
         expect=[r"re:aud: underruns=[1-9]\d*", r"re:aud: cls_vpos=\d+", r"re:aud: cls_vrest=\d+",
                 "aud: cls_running=0", "aud: cls_reopen=1", "aud: cls_written=0", "aud: cls_npos=0", r"re:aud: cls_stops=[1-9]\d*", "kernel: done"],
         status=21, after=starved),
    dict(name="audio_ac97_mix_clip", cmdline="audio audmix audclip", qemu=AC97,
         expect=["aud: mix_ida=0", "aud: mix_idb=1", r"re:aud: mix_tfill=\d+", r"re:aud: mix_tpump=\d+",
                 r"re:aud: mix_runden=[1-9]\d*", "aud: mix_wa=48000", "aud: mix_wb=48000", "aud: mix_mixed=47999",
                 "aud: mix_clips=0", r"re:aud: mix_peak=2[0-4]\d{3}", r"re:aud: mix_under=\d+",
                 r"re:aud: mix_pumps=[1-9]\d*", "aud: mix_play=48000", "aud: clip_ida=0", "aud: clip_idb=1",
                 "aud: clip_wa=24000", "aud: clip_wb=24000", r"re:aud: clip_clips=[1-9]\d*", "aud: clip_peak=64000",
                 r"re:aud: clip_mixed=\d+", "kernel: done"],
         status=21, after=mix_then_clip),
    dict(name="audio_calls_ring3", cmdline="vesk nokbd audio", files=AUDT_DISK, qemu=ATA + AC97,
         expect=["audt: ready=1", "audt: badindex=-22", "audt: nosession=-9", "audt: open=0", "audt: again=-16",
                 "audt: pcm=12000", "audt: fault=-14", "audt: close=0", "audt: stream=0", "audt: badstream=-22",
                 "audt: closedstream=-9", "audt: sent=12000", "audt: streams=0", "audt: mixed=11999",
                 "audt: clips=0", r"re:audt: calls=\d+"],
         status=21, after=two_squares),
    dict(name="audio_killed_players", cmdline="vesk nokbd audio", files=AUDK_DISK, qemu=ATA + AC97,
         expect=["audk: ready=1", "audk: streams taken=4", "audk: streams=4", "audk: fifth while they live=-16",
                 "audk: players killed=4", "audk: streams after=0", "audk: fifth opens=1", "kernel: done"],
         status=21),
    dict(name="audio_hda_sine", cmdline="audio audsine audsay audgraph", qemu=HDA,
         expect=["hda: statests0x1", "hda: codec 0 p=1 w=1 c=1", "hda-graph: 2", r"re:  nid=2 t=0 caps=0x[0-9a-f]+ .*",
                 r"re:  nid=3 t=4 caps=0x[0-9a-f]+ cfg=0x[0-9a-f]+ pin=0x[0-9a-f]+ punkt=\d+ amp=0x[0-9a-f]+ conn=2",
                 r"re:hda: bereit id=0x1af40x12 cad=0 widgets=2 dac=2 pin=3 len=2 sd=4 weg=1 ring=0x[0-9a-f]+",
                 r"re:aud: dt_ns=[1-9]\d*", r"re:aud: dframes=[1-9]\d*", "aud: backsteps=0", "aud: sinask=48000",
                 "aud: giveup=0"] + SAY_AC97[:1] + ["aud: backend=2"] + SAY_AC97[2:] +
                ["aud: written=48000", r"re:aud: played=(4[89]\d{3}|5\d{4})", "aud: why=0", "aud: hda_entries=32",
                 "aud: hda_entryframes=128", "aud: hda_submits=375", "aud: hda_starts=1", "aud: hda_codecaddr=0",
                 "aud: hda_widgets=2", "aud: hda_dac=2", "aud: hda_pin=3", "aud: hda_pathlen=2", "aud: hda_cmdpath=1",
                 "aud: hda_cmdfails=0", "aud: hda_stream=4", "aud: hda_tag=1", "aud: hda_vendor=6900",
                 "aud: hda_device=18", r"re:aud: hda_disagree=\d+", r"re:aud: hda_lpib=\d+", r"re:aud: hda_dpib=\d+",
                 r"re:aud: hda_irqs=[1-9]\d*", "aud: irqarmed=1", "aud: irqs=0", "aud: entries=0",
                 "aud: entryframes=0", "kernel: done"],
         absent=["aud: ac97_", "ac97: "], status=21, after=tone_check(440, 1000, 24000, short_ms=150)),
    dict(name="audio_hda_starve_beep_half", cmdline="audio audstarve audbeep audhalf noaudirq audsay", qemu=HDA,
         expect=[r"re:aud: underruns=[1-9]\d*", "aud: backend=2", "aud: volume=50", "aud: irqarmed=0",
                 "kernel: done"],
         status=21, after=starved_then_beep),
    dict(name="audio_nohda_takes_ac97", cmdline="audio nohda audsay", qemu=BOTH,
         expect=[r"re:ac97: bereit id=0x80860x2415 .*", "aud: backend=1", "kernel: done"], absent=["hda: "], status=21),
]
