# The framebuffer and the display under QEMU's standard VGA (DISPI), checked
# by pictures: screendumps compared with what tests/boot/screen.py draws on
# the host from the serial log, the font read out of the image and the fixed
# test pattern. The framebuffer self-test leaves the cursor bar off.
import screen

VGA_1024 = ["-vga", "none", "-device", "VGA,edid=on,xres=1024,yres=768"]

CASES = [
    {
        "name": "gfx_console",
        "cmdline": "gfx fbhold",
        "qemu": VGA_1024,
        "expect": [
            "fb: nat=1024x768  why=0",
            "re:fb: 1024x768x32  pitch=4096  src=vbe  phys=0x[0-9a-f]+  win=0x3e[0-9a-f]+  huge=2  "
            "cols=128  rows=48  back=0x[0-9a-f]+  uc=0  wc=1",
            "fb: skala x1  quelle=2  streifen=0  mm=260",
            "fb: selftest 13 / 13  failed=0x0",
            "re:        fbbench: direct    fill=\\d+ us  scroll=\\d+ us  line=\\d+ us",
            "re:        fbbench: buffered  fill=\\d+ us  scroll=\\d+ us  flush=\\d+ us  line=\\d+ us",
            "re:        paintbench: 1024x768  fill=\\d+ cyc  fill_a=\\d+ cyc .*simd_ok=1  fpu_en=1  skips=0  dbl=1",
            "        paint: selftest  gezaehlt=14 of 14  ok",
            "re:        durchsatz: 1024x768  bytes=3145728  us=\\d+  mb_s=\\d+  fps=\\d+",
            "re:        durchsatz:   pde=0x[0-9a-f]+10e3  pat=0x[0-9a-f]+  wc=1  uc=0  streifen=0",
            "fb: console mirrored to screen",
            "fb: hold",
            "fb: go",
            "kernel: done",
        ],
        "screens": [("fb: hold", screen.console("fb: console mirrored to screen", cursor=False))],
    },
]
