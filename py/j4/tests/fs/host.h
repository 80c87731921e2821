// The C face of the test host object: the file hooks, the policy table and a task context
// inside a shared object of their own, as in the extension module. The test program reaches
// them only through these functions (plain C types: the host keeps its own C++ runtime).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

// Installs the hooks; returns the GOT slots patched so far.
long vorn_fs_host_install(void);
// -1 before installation.
long vorn_fs_host_installed_count(void);
void vorn_fs_host_set_logging(int on);
// 0 on success; otherwise -1 and *err is the message (free it).
int vorn_fs_host_register(const char* pattern, int policy, char** err);
// The process task: installs process coverage on first use; worker < 0 clears the task.
void vorn_fs_host_set_task(int worker, int is_main);
// -1 for none, else 0 (isolate) or 1 (share).
int vorn_fs_host_policy(const char* path);
int vorn_fs_host_seed(int worker, char** err);
// Log lines "LEVEL message\n" and violations "message\n" since the last call (free them).
char* vorn_fs_host_take_log(void);
char* vorn_fs_host_take_violations(void);
// The host's own I/O through std::ofstream; 0 when written.
int vorn_fs_host_own_write(const char* path, const char* text);
void vorn_fs_host_push_import(const char* name);
void vorn_fs_host_pop_import(void);
void vorn_fs_host_enter_scan(void);
void vorn_fs_host_leave_scan(void);
// The canonical location of a path (free it).
char* vorn_fs_host_canonical(const char* path);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif
