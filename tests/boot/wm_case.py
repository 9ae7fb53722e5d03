"""The rows a boot case of the desktop shares: a 1024 x 768 VGA screen and
the DejaVu fonts on the ATA root disk (as the window manager's own cases in
cases/wm.py set them), a clean end with status 21."""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("wm_cases", os.path.join(HERE, "cases", "wm.py"))
wm = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wm)


def font_case(name, cmdline, expect, timeout, **more):
    """A case dict; `more` adds or overrides rows (driver, after, absent...)."""
    case = {"name": name, "cmdline": cmdline, "qemu": wm.VGA + wm.ATA, "files": wm.FONT_DISK, "expect": expect,
            "status": 21, "timeout": timeout}
    case.update(more)
    return case
