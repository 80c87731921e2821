import sys

IS_WIN = sys.platform == "win32"
