"""Compares the (name, value) lines a program printed on the host's Linux
with the ones it printed on vesk, allowing the documented differences."""


def compare(linux, vesk, differences):
    """differences maps a name to (value on vesk, why)."""
    errors = []
    if [n for n, _ in vesk] != [n for n, _ in linux]:
        errors.append("cases differ: linux %s, vesk %s" % ([n for n, _ in linux], [n for n, _ in vesk]))
    for (name, value), (_, mine) in zip(linux, vesk):
        if name in differences:
            want, why = differences[name]
            if mine != want:
                errors.append("%s: vesk %r, documented %r (linux %r: %s)" % (name, mine, want, value, why))
        elif mine != value:
            errors.append("%s: vesk %r, linux %r" % (name, mine, value))
    return errors
