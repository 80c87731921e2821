"""The Windows console: only imported where sys.platform is "win32", so never here."""

CODEPAGE = 65001
VT_PROCESSING = 0x0004


def enable_vt(mode):
    return mode | VT_PROCESSING
