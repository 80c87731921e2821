"""The run reports' coloured lines as a terminal shows them: console_demo writes into a pty,
pyte reads the master side into a 400-column screen, and each cell's glyph and colours are
checked."""
import os
import pty
import subprocess
import sys

import pyte
from pyte import graphics

# pyte 0.8 maps SGR 90-97/100-107 to the plain colours plus bold; name them apart.
_BRIGHT = ["brightblack", "brightred", "brightgreen", "brightbrown", "brightblue", "brightmagenta",
           "brightcyan", "brightwhite"]
graphics.FG_AIXTERM.update({90 + i: n for i, n in enumerate(_BRIGHT)})
graphics.BG_AIXTERM.update({100 + i: n for i, n in enumerate(_BRIGHT)})


def screen_of(program):
    master, slave = pty.openpty()
    proc = subprocess.Popen([program], stdout=slave, stderr=slave)
    os.close(slave)
    data = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    proc.wait()
    os.close(master)
    screen = pyte.Screen(400, 120)
    stream = pyte.ByteStream(screen)
    stream.feed(data)
    return screen


def find(screen, marker):
    for y in range(screen.lines):
        row = screen.buffer[y]
        line = "".join(row[x].data for x in range(screen.columns))
        at = line.find(marker + " ")
        if at >= 0:
            return y, at + len(marker) + 1
    raise AssertionError("marker %s not on screen" % marker)


def cells(screen, marker, n):
    y, x = find(screen, marker)
    return [screen.buffer[y][x + i] for i in range(n)]


def check(cell, glyph, fg, bg):
    """fg None: the piece sets no foreground (the logger's own colour shows through)."""
    got = (cell.data, cell.fg if fg is not None else None, cell.bg)
    assert got == (glyph, fg, bg), (cell.data, cell.fg, cell.bg)


def main(program):
    s = screen_of(program)
    bar = cells(s, "@1", 22)
    for c in bar[:20]:
        check(c, "\u2591", "brightblack", "default")
    assert "".join(c.data for c in bar[20:]) == " ["

    bar = cells(s, "@2", 22)
    for c in bar[:6]:
        check(c, "\u2588", "brightgreen", "brightblack")
    check(bar[6], "\u258b", "brightgreen", "brightblack")
    for c in bar[7:20]:
        check(c, " ", None, "brightblack")
    check(bar[20], " ", None, "default")
    assert bar[21].data == "["

    bar = cells(s, "@3", 5)
    check(bar[0], "\u2588", "brightgreen", "brightblack")
    check(bar[1], "\u258c", "brightgreen", "brightred")
    check(bar[2], "\u2588", "brightred", "brightblack")
    assert "".join(c.data for c in bar[3:5]) == " ["

    word = cells(s, "@4", 13)
    for c in word[:6]:
        assert (c.fg, c.bg) == ("brightwhite", "brightred")
    assert "".join(c.data for c in word) == "FAILED | boom"

    fold = cells(s, "@5", 16)
    assert "".join(c.data for c in fold) == "+3 OK +1 skipped"
    assert fold[0].fg == "green" and fold[6].fg == "brown"

    # The banners: every line of the text in one colour; the first line after the marker is
    # empty, the list and the summary follow.
    for marker, colour, text in (("@6", "brightred", "  FAILED: t::f | boom"), ("@7", "green", "*** 1/1 PASSED")):
        y, _ = find(s, marker)
        lines = []
        for yy in range(y + 1, y + 12):
            row = s.buffer[yy]
            lines.append(("".join(row[x].data for x in range(60)).rstrip(), row[0].fg))
        assert any(l == text and fg == colour for l, fg in lines), lines
        assert ("*** VORN SESSION END: 2026-03-07 20:00:00 UTC", colour) in lines, lines
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
