/* A test library: file calls made from an object other than the main program, through its
   own GOT. Built twice: linked into the test program, and with full RELRO as an object the
   test loads with dlopen after the hooks are installed. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int vorn_probe_open(const char* path, int flags, int mode) { return open(path, flags, mode); }

int vorn_probe_stat_mode(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

/* The address of this object's GOT slot for open. */
void** vorn_probe_open_slot(void) {
  void** slot;
  __asm__("leaq open@GOTPCREL(%%rip), %0" : "=r"(slot));
  return slot;
}
