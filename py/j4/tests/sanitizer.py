"""Whether the interpreter runs under AddressSanitizer: its runtime is preloaded (GCC's
libasan or clang's libclang_rt.asan), and a fork while other threads allocate can hang in it."""
import os

ASAN = any("asan" in os.path.basename(p) for p in os.environ.get("LD_PRELOAD", "").split(":"))
