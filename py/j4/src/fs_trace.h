// Interposition of the C library's file functions: the GOT slots through which loaded objects
// call 41 of them (and `dlopen`) are pointed at replacements that route the path to the
// calling worker's private copy where the path policies ask for one, call the real function
// and record the access for tracing.
//
// Never patched: the C library and the loader, the object that holds these hooks and the
// objects that came in with it (its DT_NEEDED closure, loaded after it), so the engine's own
// I/O is neither traced nor redirected. Objects loaded later through `dlopen` are patched when
// they arrive. GOT pages inside an object's PT_GNU_RELRO are made read-only again.
//
// Per-thread state is trivially destructible (file calls run while threads exit); the import
// stack lives on the heap behind a thread-local pointer and is freed by a key destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::j4::fs_trace {

enum class PathKind : uint8_t { Plain, At };

// Installs the hooks once per process; concurrent first callers wait for the installation.
void install();
// Total GOT slots patched so far (installation and later loads), none before installation.
std::optional<size_t> installed_count();
// Patches the objects loaded since the last pass (what the `dlopen` replacement does).
void patch_new_objects();

// The file-tracing switch (written by the live session before it installs the hooks).
void set_logging(bool on);
bool logging();

std::optional<std::string> route(PathKind kind, int dir_fd, const char* path, bool is_write, std::string_view op);
// Refused (none) when one path would go to a private copy and the other not.
using RoutedPair = std::pair<std::optional<std::string>, std::optional<std::string>>;
std::optional<RoutedPair> route_pair(PathKind kind1, int dir_fd1, const char* path1, PathKind kind2, int dir_fd2,
                                     const char* path2);
// Whether an access recorded now would be emitted at all (cheap; callers skip building the
// path text otherwise).
bool recording();
void record(std::string_view op, std::string_view kind, std::optional<std::string_view> path, bool skip);

std::optional<std::string> absolute(PathKind kind, int dir_fd, const char* path);
std::optional<std::string> resolve_at(int dir_fd, const char* path);
// Where a path leads: joined to the working directory when relative, its directory part
// resolved through realpath (lexically when that fails); the file name kept as written.
std::string canonical(std::string_view path);
bool is_ignored(std::string_view path);

std::string open_mode(int flags);
std::string fopen_mode(const char* mode);
bool fopen_is_write(const char* mode);
bool open_is_write(int flags);

void push_import_exec(std::string module_name);
void pop_import_exec();
void enter_import_scan();
void leave_import_scan();

// For benchmarks: the replacement of a hooked function, and a swap of its real function
// (returns the previous one). Names as in the C library; nullptr for an unknown name.
void* replacement_of(std::string_view name);
void* swap_real(std::string_view name, void* fn);

}  // namespace vorn::j4::fs_trace
