/*
 * Turns the state of the running interpreter (prefix, version, sys.path, import finders) and the
 * projects found on disk into a SessionCtx, then builds the Python session on top of it.
 * create_session_ctx fills the workspace, interpreter description and settings; build_py_session
 * hands them to py_session_over, which ties the context's lifetime to the session's. Failures
 * travel as a set Python error plus PyErrAlreadySet, so the code that talks to Python needs the
 * interpreter lock. Separately, a debug collector captures Python tracebacks through an in-memory
 * file and logs them.
 */
#include "j4/session_init.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/ref.h"
#include "j4/j4_loader.h"
#include "lpath/logical_root.h"
#include "py_source/py_session.h"
#include "tracer/runtime_debug.h"
#include "tracer/tracer_config.h"

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSessionInitLog = "j4::session_init";

[[noreturn]] void raise_os_error(const std::exception& e) {
  PyErr_SetString(PyExc_OSError, e.what());
  throw PyErrAlreadySet();
}

// Runs an I/O step; its failure becomes OSError.
template <class F>
auto io_step(F&& f) {
  // Other exceptions pass through untouched, so a PyErrAlreadySet thrown inside the step keeps its
  // own Python error.
  try {
    return f();
  } catch (const IoError& e) {
    raise_os_error(e);
  } catch (const fs::filesystem_error& e) {
    raise_os_error(e);
  }
}

OwnedRef import(const char* name) { return OwnedRef::steal(check_py(PyImport_ImportModule(name))); }
// An os.PathLike or str as a path; a Python error otherwise.
std::optional<fs::path> path_of(PyObject* obj) {
  // The converter hands back a new bytes object in the file system encoding, which must be
  // released here. On nullopt the Python error is still set: the caller either throws
  // PyErrAlreadySet or clears it before going on.
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(obj, &raw)) return std::nullopt;
  OwnedRef bytes = OwnedRef::steal(raw);
  return fs::path(std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))));
}

uint32_t u32_of(PyObject* obj) {
  unsigned long v = PyLong_AsUnsignedLong(obj);
  // The error value is also the largest unsigned long, so only PyErr_Occurred tells a failed
  // conversion from a real number.
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyErrAlreadySet();
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "version number out of range");
    throw PyErrAlreadySet();
  }
  return static_cast<uint32_t>(v);
}

// `dir` equals `path` or is one of its ancestors, component-wise.
bool is_prefix_dir(const fs::path& dir, const fs::path& path) {
  return env::path_below(path.native(), dir.native()).has_value();
}

}  // namespace

// The order of the steps matters: directories are claimed for the prefix and for projects first,
// and what is still unclaimed at the end becomes external. Reordering them changes which root owns
// a directory.
SessionCtx create_session_ctx(std::optional<uint8_t> console_level, const fs::path& root, env::RoleConfig role,
                              bool product_version) {
  SessionCtx ctx;
  // 1. CI metadata; its failure is dropped.
  try {
    ctx.ci = env::CiMeta::detect();
  } catch (const std::exception&) {
    ctx.ci = env::CiMeta{};
  }
  // 2-3. The interpreter.
  OwnedRef sys = import("sys");
  if (console_level && *console_level < 11) {
    log::info(kSessionInitLog, "Pytest root: {}", root.native());
    log::info(kSessionInitLog, "sys.executable = {}", utf8_text(attr_of(sys.get(), "executable").get()));
    log::info(kSessionInitLog, "sys.prefix = {}", utf8_text(attr_of(sys.get(), "prefix").get()));
  }
  OwnedRef version = attr_of(sys.get(), "version_info");
  std::array<uint32_t, 3> ver{};
  // The first three items of version_info are the numbers major, minor and micro; the fourth is a
  // string, which u32_of would reject.
  for (Py_ssize_t i = 0; i < 3; ++i) {
    OwnedRef item = OwnedRef::steal(check_py(PySequence_GetItem(version.get(), i)));
    ver[static_cast<size_t>(i)] = u32_of(item.get());
  }
  std::optional<fs::path> prefix = path_of(attr_of(sys.get(), "prefix").get());
  if (!prefix) throw PyErrAlreadySet();
  const fs::path cwd = io_step([] { return fs::current_path(); });
  // 4. The workspace.
  const fs::path ws_dir = env::dir_has_project(root) ? root : env::dir_has_project(cwd) ? cwd : root;
  // The pytest root wins if it has a project, then the working directory; with a project in
  // neither, the root is used all the same.
  ctx.workspace = io_step([&] { return std::make_unique<env::Workspace>(env::Workspace::create(ws_dir, ctx.ci)); });
  env::Workspace& ws = *ctx.workspace;
  // 5. The interpreter's prefix is an external directory.
  const fs::path canon_prefix = io_step([&] { return fs::canonical(*prefix); });
  // A path that resolves to this root has been claimed by no project or external directory; step
  // 11 tests for that.
  const lpath::LogicalRootRef unowned = lpath::LogicalRootRegistry::get().fs_root();
  // Registered before the sys.path loop, which compares against it to avoid a project search
  // inside the interpreter's own tree. With prefix /venv, an entry
  // /venv/lib/python3.11/site-packages resolves to this root and is not searched.
  const lpath::LogicalRootRef prefix_root = ws.ensure_external_dir(canon_prefix);
  // 6. The interpreter description.
  ctx.py_config.pytest_root = root;
  ctx.py_config.venv.dir = canon_prefix;
  ctx.py_config.venv.python_version = ver;
  // Python 3.11 gives "cpython-311-x86_64-linux-gnu.so", followed by the stable ABI suffix and the
  // plain one.
  ctx.py_config.venv.bin_exts = {fmt::format("cpython-{}{}-x86_64-linux-gnu.so", ver[0], ver[1]), "abi3.so", "so"};
  // 7. The import directories.
  OwnedRef path_list = attr_of(sys.get(), "path");
  // For a list this returns the list itself, and the items read below are borrowed from it.
  OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(path_list.get(), "sys.path must be a sequence")));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    std::optional<fs::path> entry = path_of(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!entry) throw PyErrAlreadySet();
    // Python reads an empty sys.path entry as the working directory.
    fs::path p = entry->empty() ? cwd : *entry;
    p = io_step([&] { return fs::absolute(p); }).lexically_normal();
    // A trailing slash leaves an empty last component: "/a/b/" has no filename and becomes "/a/b",
    // so both spellings compare equal below. "/" is left as it is.
    if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
    std::error_code ec;
    // The error_code form does not throw, so a missing or unreadable entry, or a zip archive,
    // takes the other branch instead of ending the setup.
    if (fs::is_directory(p, ec)) {
      if (ws.resolve_path(p.native()).root != prefix_root) io_step([&] { return ws.load_projects(p); });
      // A repeated entry keeps its first position, which preserves the import search order.
      if (std::find(ctx.import_dirs.begin(), ctx.import_dirs.end(), p) == ctx.import_dirs.end())
        ctx.import_dirs.push_back(p);
    } else if (!entry->native().starts_with("__editable__")) {
      // Entries starting with "__editable__" are placeholders of setuptools' editable finders, not
      // directories; step 9 reads the real targets from those finders.
      log::debug(kSessionInitLog, "Ignoring non-existing dir in sys.path: {}", p.native());
    }
  }
  // 8. Projects around the working directory.
  io_step([&] { return ws.load_projects(cwd); });
  // 9. Editable installs.
  {
    OwnedRef modules = attr_of(sys.get(), "modules");
    OwnedRef meta_path = attr_of(sys.get(), "meta_path");
    OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(meta_path.get())));
    while (OwnedRef finder = OwnedRef::steal(PyIter_Next(it.get()))) register_editable_targets(ws, modules.get(), finder.get());
    // PyIter_Next returns null both at the end and on failure; the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw PyErrAlreadySet();
  }
  // 10. Import directories at or above the root or the working directory belong to projects.
  for (const fs::path& d : ctx.import_dirs)
    if (is_prefix_dir(d, root) || is_prefix_dir(d, cwd)) io_step([&] { ws.ensure_dir_in_project(d); });
  // 11. The others are external directories.
  for (size_t i = 0; i < ctx.import_dirs.size(); ++i) {
    const fs::path& d = ctx.import_dirs[i];
    // Resolved again here because steps 8 to 10 may have given the directory to a project since
    // the loop above.
    lpath::LogicalPath lp = ws.resolve_path(d.native());
    if (lp.root == unowned) {
      ws.ensure_external_dir(d);
      log::info(kSessionInitLog,
                " sys.path[{}] = {} -> external: no .vorn/config.yaml found (run `qk init` there if this is first-party "
                "code)",
                i, d.native());
    } else {
      log::info(kSessionInitLog, " sys.path[{}] = {} -> {}", i, d.native(), lp.root.display());
    }
  }
  // 12. A project without a URI is known by its path only.
  if (!ws.projects.empty()) {
    const env::ProjectRef& top = ws.projects.back();
    if (!top->config.uri)
      log::warn(kSessionInitLog,
                "Project at {} has no uri (no git remote, no .vorn/config.yaml); its identity is its local path, which "
                "only matches baselines recorded at the same path. Give it one: `git remote add origin URL`, or a "
                "`.vorn/config.yaml` holding `project: {{uri: NAME}}`",
                top->dir.native());
  }
  // 13-15. Settings.
  auto config = std::make_shared<live::SessionConfig>();
  config->role = std::move(role);
  config->run.tracer = tracer::TracerConfig::create(console_level);
  if (product_version) {
    // Asks the installed distribution's metadata, so this fails when no distribution named "vorn"
    // is installed; without product_version the lookup is skipped.
    OwnedRef metadata = import("importlib.metadata");
    OwnedRef v = OwnedRef::steal(check_py(PyObject_CallMethod(metadata.get(), "version", "s", "vorn")));
    config->version = utf8_text(v.get());
  }
  // Takes the setting from the same last project as step 12; with no projects the default stays.
  if (!ws.projects.empty()) config->run.incremental_line_coverage = ws.projects.back()->config.incremental_line_coverage;
  ctx.nice_cap = live::SessionConfig::detect_nice_cap();
  // The pointer is empty after this move, so settings have to be made above.
  ctx.config = std::move(config);
  ctx.loader = new_live_loader();
  return ctx;
}

std::shared_ptr<py_source::PySessionLock> build_py_session(std::shared_ptr<SessionCtx> ctx, pgraph::GlobalCoverage* coverage) {
  // Works on a copy: the import directories go into the session's configuration while
  // ctx->py_config stays as it was.
  py_source::PySessionConfig cfg = ctx->py_config;
  cfg.venv.last_import_dirs = ctx->import_dirs;
  // The session gets a bare pointer to the workspace, which ctx owns; that is why ctx itself is
  // passed on below.
  py_source::PySessionContext py{live::SessionContext{"", {}, ctx->config, false, false, coverage}, std::move(cfg),
                          ctx->loader, ctx->workspace.get()};
  return py_session_over(std::move(py), std::move(ctx));
}

std::shared_ptr<py_source::PySessionLock> py_session_over(py_source::PySessionContext py, std::shared_ptr<SessionCtx> ctx) {
  auto* lock = new py_source::PySessionLock(py_source::PySession::create(std::move(py)));
  // The session goes before the context whose workspace it refers to.
  return std::shared_ptr<py_source::PySessionLock>(lock, [ctx = std::move(ctx)](py_source::PySessionLock* l) { delete l; });
}

// Finds the module that defines the finder and reads its MAPPING of package names to source paths.
// Finders without one are ordinary and are passed over.
void register_editable_targets(env::Workspace& workspace, PyObject* modules, PyObject* finder) {
  OwnedRef module_name = attr_of(finder, "__module__");
  OwnedRef module = OwnedRef::steal(check_py(PyObject_CallMethod(modules, "get", "O", module_name.get())));
  // When the module is not in sys.modules, get returned None, which has no MAPPING either and
  // takes the same exit.
  OwnedRef mapping = OwnedRef::steal(PyObject_GetAttrString(module.get(), "MAPPING"));
  if (!mapping) {
    // A leftover error would be taken for an iteration failure by the caller's loop over
    // meta_path.
    PyErr_Clear();
    return;
  }
  OwnedRef values = OwnedRef::steal(check_py(PyObject_CallMethod(mapping.get(), "values", nullptr)));
  OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(values.get())));
  while (OwnedRef value = OwnedRef::steal(PyIter_Next(it.get()))) {
    std::optional<fs::path> p = path_of(value.get());
    if (!p) {
      PyErr_Clear();
      OwnedRef r = OwnedRef::steal(PyObject_Repr(value.get()));
      log::debug(kSessionInitLog, "Ignoring non-path editable MAPPING target: {}", r ? utf8_text(r.get()) : "?");
      continue;
    }
    // The target is the package itself, and its parent is the directory to import from:
    // "/src/app/pkg" gives "/src/app". A bare "pkg" has an empty parent and is skipped.
    fs::path parent = p->parent_path();
    if (!parent.empty()) io_step([&] { workspace.ensure_dir_in_project(parent); });
  }
  if (PyErr_Occurred()) throw PyErrAlreadySet();
}

void ensure_dir_in_path(std::vector<fs::path>& import_dirs, const fs::path& dir) {
  // Resolves symbolic links and requires the directory to exist; a missing one becomes OSError.
  const fs::path canon = io_step([&] { return fs::canonical(dir); });
  OwnedRef sys = import("sys");
  OwnedRef path = attr_of(sys.get(), "path");
  if (std::find(import_dirs.begin(), import_dirs.end(), canon) != import_dirs.end()) return;
  log::info(kSessionInitLog, "Adding {} to sys.path", dir.native());
  // sys.path is changed first, so if the insert fails import_dirs stays unchanged; on success both
  // have the directory in front.
  OwnedRef r = OwnedRef::steal(check_py(PyObject_CallMethod(path.get(), "insert", "is", 0, canon.c_str())));
  import_dirs.insert(import_dirs.begin(), canon);
}

std::optional<std::string> collect_python_tracebacks(TracebackDumpFn dump) {
  // An anonymous file: nothing named in a shared directory that others could pre-create,
  // link elsewhere or read.
  int fd = ::memfd_create("vorn_py_tracebacks", MFD_CLOEXEC);
  if (fd < 0) {
    log::warn(kSessionInitLog, "Cannot create Python tracebacks file: {}", std::strerror(errno));
    return std::nullopt;
  }
  // Stays empty unless the dump and the whole read succeed.
  std::optional<std::string> text;
  // The dump function returns null on success and an error message otherwise.
  if (const char* message = dump(fd, nullptr, nullptr); message != nullptr) {
    log::warn(kSessionInitLog, "Cannot dump Python tracebacks: {}", message);
  } else {
    std::string out;
    char buf[16384];
    bool ok = true;
    while (out.size() < kMaxTracebackText) {
      // Near the limit the request shrinks to what is left, so the text never exceeds
      // kMaxTracebackText; with 10000 bytes left it asks for 10000, not 16384.
      size_t want = std::min(sizeof buf, kMaxTracebackText - out.size());
      // The dump left the file position at its end. Reading at an explicit offset, the number of
      // bytes gathered so far, needs no rewind.
      ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::warn(kSessionInitLog, "Cannot read Python tracebacks from memfd: {}", std::strerror(errno));
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // A read error discards the partial text; an empty dump still yields an empty string.
    if (ok) text = std::move(out);
  }
  ::close(fd);
  return text;
}

void install_python_traceback_collector() {
  // Repeated calls add no second collector, and a failed symbol lookup is not tried again either.
  static std::once_flag once;
  std::call_once(once, [] {
    // This is a private CPython function, looked up at run time so that an interpreter not
    // exporting it costs only the tracebacks.
    void* sym = ::dlsym(RTLD_DEFAULT, "_Py_DumpTracebackThreads");
    if (sym == nullptr) {
      log::warn(kSessionInitLog, "Python tracebacks unavailable: dlsym _Py_DumpTracebackThreads failed");
      return;
    }
    // The cast checks nothing: TracebackDumpFn has to match the interpreter's signature.
    auto dump = reinterpret_cast<TracebackDumpFn>(sym);
    tracer::add_debug_collector([dump] {
      if (std::optional<std::string> text = collect_python_tracebacks(dump))
        log::warn(kSessionInitLog, "Python tracebacks:\n{}", *text);
    });
  });
}

}  // namespace vorn::j4
