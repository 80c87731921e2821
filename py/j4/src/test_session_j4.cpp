/*
 * Turns what pytest hands over (the option namespace, items with their markers, collect arguments)
 * into the engine's C++ values, and holds the start-up steps and the lock around the engine
 * session. Start-up runs through start_construction: it reads the early options, loads the
 * collector role they call for, then checks the collection args against the root. The converters
 * report bad input by setting a Python error and throwing PyErrAlreadySet, so a caller that
 * swallows the exception must also clear the error. Apart from lock_released, which waits without
 * touching Python, code that handles Python objects here needs the interpreter lock.
 */
#include "j4/test_session_j4.h"


#include <cmath>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "base/log.h"
#include "env/daemon.h"
#include "env/env_config.h"
#include "env/git_init.h"
#include "env/home.h"
#include "j4/lib.h"
#include "run/global_coverage.h"
#include "tracer/tracer.h"
#include "log_collector/collector.h"

namespace vorn::j4 {

namespace {

constexpr std::string_view kTestSessionJ4Log = "vorn::j4::test_session";

// Takes Python truth, not only a bool: 1 or a non-empty string counts as true here, while
// to_opt_bool refuses both.
bool truthy(PyObject* ns, const char* name) {
  OwnedRef v = attr_of(ns, name);
  return check_py(PyObject_IsTrue(v.get())) != 0;
}

// pytest's verbosity (-v counts up, -q down) as the plugin counted it (the early namespace
// of some pytest versions counts each flag twice); 0 for a namespace without it.
long verbosity(PyObject* ns) {
  OwnedRef v = OwnedRef::steal(PyObject_GetAttrString(ns, "vorn_verbosity"));
  // A missing attribute leaves an AttributeError pending. It must be cleared, or a later
  // PyErr_Occurred check would take it for a failure of its own.
  if (!v || !PyLong_Check(v.get())) {
    PyErr_Clear();
    return 0;
  }
  const long n = PyLong_AsLong(v.get());
  // -1 is a real value (a single -q) as well as the error mark, so only a pending error tells them
  // apart. An int too large for a long ends as 0.
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return n;
}

[[noreturn]] void raise_type_error(PyObject* obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(obj)->tp_name, target);
  throw PyErrAlreadySet();
}

std::string to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_type_error(obj, "PyString");
  return utf8_text(obj);
}

// Only None means absent; an empty str stays a present, empty value.
std::optional<std::string> to_opt_string(PyObject* obj) {
  if (obj == Py_None) return std::nullopt;
  return to_string(obj);
}

std::optional<bool> to_opt_bool(PyObject* obj) {
  if (obj == Py_None) return std::nullopt;
  // Ints such as 0 and 1 are refused. True is a single object, so comparing the pointer is enough
  // once the type is checked.
  if (!PyBool_Check(obj)) raise_type_error(obj, "PyBool");
  return obj == Py_True;
}

// Any sequence but a str, each item converted.
template <class T, class Convert>
std::vector<T> sequence_of(PyObject* obj, Convert convert) {
  // A str is itself a sequence: without this check "abc" would pass as the three items "a", "b"
  // and "c".
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw PyErrAlreadySet();
  }
  if (!PySequence_Check(obj)) raise_type_error(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PyErrAlreadySet();
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  // The length is read once. If the sequence shrinks while items are converted, PySequence_GetItem
  // fails and that error is thrown.
  for (Py_ssize_t i = 0; i < n; ++i) {
    OwnedRef item = OwnedRef::steal(check_py(PySequence_GetItem(obj, i)));
    out.push_back(convert(item.get()));
  }
  return out;
}

std::vector<std::string> to_string_list(PyObject* obj) { return sequence_of<std::string>(obj, to_string); }

uint64_t to_u64(PyObject* obj) {
  // Python's bool is a subclass of int, so True passes and becomes 1.
  if (!PyLong_Check(obj)) raise_type_error(obj, "int");
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The all-ones value is a valid result too, so it counts as a failure only with an error
  // pending. Negative ints and those above 64 bits raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrAlreadySet();
  return v;
}

// Accepts str, bytes and objects with __fspath__, such as pathlib paths. Bytes become the path
// unchanged.
std::filesystem::path to_path(PyObject* obj) {
  OwnedRef fs = OwnedRef::steal(check_py(PyOS_FSPath(obj)));
  if (PyBytes_Check(fs.get())) return std::filesystem::path(std::string(PyBytes_AS_STRING(fs.get()), PyBytes_GET_SIZE(fs.get())));
  return std::filesystem::path(to_string(fs.get()));
}

// Whether `path` lies under `root`, component by component.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Whole components are compared, so /a/bc is not under /a/b although the text begins alike. The
  // comparison is by text only: symlinks and ".." are not resolved.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}


// The address of a thread_local differs between running threads and is never null, which lets a
// null owner mean "not held". The char's value is not used.
const void* this_thread_token() {
  static thread_local char token;
  return &token;
}

}  // namespace

LiveSpans& LiveSlot::require() const {
  LiveSpans* live = get();
  if (live == nullptr) throw InternalError("live session not set");
  return *live;
}

// ---- options ----

EarlyOptions read_early_options(PyObject* ns) {
  EarlyOptions o;
  // Trace is asked before debug, so with both set the finer level 5 wins over 10.
  if (truthy(ns, "vorn_trace")) {
    o.console_level = 5;
  } else if (truthy(ns, "vorn_debug")) {
    o.console_level = 10;
  } else {
    // The console is pytest's: the engine's own lines only from warnings up, its info from -vv
    o.console_level = verbosity(ns) >= 2 ? 20 : 30;
  }
  o.offline = truthy(ns, "vorn_offline");
  o.web_tunnel = truthy(ns, "vorn_web_tunnel");
  return o;
}

// Later steps override earlier ones, so their order matters: threaded workers replace the worker
// count, named baselines cancel no_baseline, and a coverage export switches line coverage on.
SessionOptions read_session_options(PyObject* ns) {
  SessionOptions o;
  o.web_tunnel = truthy(ns, "vorn_web_tunnel");
  o.canary = truthy(ns, "vorn_canary");
  {
    std::optional<std::string> profile = to_opt_string(attr_of(ns, "vorn_profile").get());
    // An empty profile counts as not given.
    if (profile && !profile->empty()) o.profile = std::move(profile);
  }
  {
    OwnedRef capture = attr_of(ns, "vorn_capture");
    // Capture has three states: None leaves the option unset, and anything else is reduced to its
    // truth.
    if (capture.get() != Py_None) o.capture = check_py(PyObject_IsTrue(capture.get())) != 0;
  }
  o.discover_deps = truthy(ns, "vorn_discover_deps");
  o.apply_discovery = to_opt_string(attr_of(ns, "vorn_apply_discovery").get());
  o.keep_modules = truthy(ns, "vorn_keep_modules");
  o.disable_sensors = truthy(ns, "vorn_disable_sensors");
  o.threaded_workers = truthy(ns, "vorn_threaded_workers");
  {
    OwnedRef workers = attr_of(ns, "vorn_workers");
    // Anything but a non-negative integer is "not given", without error.
    if (PyLong_Check(workers.get())) {
      unsigned long long v = PyLong_AsUnsignedLongLong(workers.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        o.workers = v;
      }
    }
    // Replaces a count given above as well: vorn_workers=8 with threaded workers ends as 1.
    if (o.threaded_workers) o.workers = 1;
  }
  o.no_baseline = truthy(ns, "vorn_no_baseline");
  o.stealing = truthy(ns, "vorn_stealing");
  {
    OwnedRef baseline = attr_of(ns, "vorn_baseline");
    if (baseline.get() != Py_None) o.baseline = to_string_list(baseline.get());
  }
  {
    OwnedRef rerun = attr_of(ns, "vorn_rerun_unhealthy");
    std::vector<std::string> jobs;
    // None, the plain "not given", also fails the conversion and lands in the catch. vorn_baseline
    // above is stricter: a wrong type there is an error.
    try {
      jobs = to_string_list(rerun.get());
    } catch (const PyErrAlreadySet&) {
      PyErr_Clear();  // not a list of strings: none
    }
    if (!jobs.empty()) {
      o.rerun_unhealthy = true;
      o.baseline.insert(o.baseline.end(), jobs.begin(), jobs.end());
    }
    // Naming a baseline beats no_baseline. With no_baseline set and vorn_rerun_unhealthy=["j1"],
    // the result is baseline ["j1"], rerun_unhealthy true and no_baseline false.
    if (!o.baseline.empty()) o.no_baseline = false;
  }
  o.max_worker_mem_mb = to_u64(attr_of(ns, "vorn_max_worker_mem_mb").get());
  {
    OwnedRef v = attr_of(ns, "vorn_no_coverage_stats");
    // The option is negative and the field positive, so the value is inverted. Only a real bool is
    // taken; None is refused.
    if (!PyBool_Check(v.get())) raise_type_error(v.get(), "PyBool");
    o.coverage_stats = v.get() != Py_True;
  }
  o.skip_redundant = to_opt_bool(attr_of(ns, "vorn_skip_redundant").get());
  o.incremental_line_coverage = to_opt_bool(attr_of(ns, "vorn_incremental_line_coverage").get());
  {
    OwnedRef file = attr_of(ns, "vorn_cov_file");
    std::optional<std::filesystem::path> path;
    if (file.get() != Py_None) path = to_path(file.get());
    std::optional<std::string> format = to_opt_string(attr_of(ns, "vorn_cov_format").get());
    // Both or neither: a file without a format is refused, and so is a format without a file.
    if (path.has_value() != format.has_value()) {
      PyErr_SetString(PyExc_RuntimeError, "--vorn-cov-file and --vorn-cov-format must be given together");
      throw PyErrAlreadySet();
    }
    if (path) {
      // The export's format byte is 0 for "pycoverage" and 1 for "xml"; any other text, the empty
      // one included, is refused.
      uint8_t byte = 0;
      if (*format == "xml") {
        byte = 1;
      } else if (*format != "pycoverage") {
        std::string msg = "--vorn-cov-format: unsupported format " + debug_str(*format);
        PyErr_SetString(PyExc_RuntimeError, msg.c_str());
        throw PyErrAlreadySet();
      }
      o.cov_export = CovExport{std::move(*path), byte};
      // Must come after vorn_incremental_line_coverage is read, since an export overrides even an
      // explicit False.
      o.incremental_line_coverage = true;
    }
  }
  return o;
}

// Returns quietly when no existing arg lies outside `root`. Otherwise it raises a user error that
// lists those args and suggests a root above all of them.
void check_collection_args(PyObject* early_config, PyObject* file_or_dir, const std::filesystem::path& root) {
  OwnedRef os_path = OwnedRef::steal(check_py(PyImport_ImportModule("os.path")));
  OwnedRef abspath = attr_of(os_path.get(), "abspath");
  std::vector<std::filesystem::path> kept;
  std::vector<std::string> outside;
  OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(file_or_dir)));
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()))) {
    std::string arg = to_string(item.get());
    // Cuts the test part off a node id: "t/a.py::test_x" gives "t/a.py". Without "::" find returns
    // npos and the whole arg is kept.
    std::string file = arg.substr(0, arg.find("::"));
    OwnedRef py_file = OwnedRef::steal(check_py(PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size()))));
    OwnedRef abs = OwnedRef::steal(check_py(PyObject_CallOneArg(abspath.get(), py_file.get())));
    std::filesystem::path path = to_path(abs.get());
    std::error_code ec;
    // An arg that names nothing on disk counts neither as outside nor towards the suggested root.
    if (!std::filesystem::exists(path, ec)) continue;
    if (!starts_with(path, root)) outside.push_back(arg);
    // Args inside the root are kept as well, because the suggested root has to lie above every
    // existing arg, not just the stray ones.
    kept.push_back(std::move(path));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending error tells which.
  if (PyErr_Occurred()) throw PyErrAlreadySet();
  if (outside.empty()) return;

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    // PyErr_SetFromErrno reads the global errno, while current_path reported through `ec`.
    errno = ec.value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw PyErrAlreadySet();
  }
  // The suggestion covers the working directory too: with /w/b/t.py as the arg and /w/a as the
  // working directory, the common path is /w.
  kept.push_back(std::move(cwd));
  OwnedRef texts = OwnedRef::steal(check_py(PyList_New(0)));
  for (const auto& p : kept) {
    const std::string& s = p.native();
    OwnedRef t = str_lossy(s);
    check_py(PyList_Append(texts.get(), t.get()));
  }
  OwnedRef common_fn = attr_of(os_path.get(), "commonpath");
  OwnedRef common = OwnedRef::steal(check_py(PyObject_CallOneArg(common_fn.get(), texts.get())));
  std::string common_text = to_string(common.get());
  OwnedRef inipath = attr_of(early_config, "inipath");
  std::string ini;
  // Naming the ini file pytest found keeps the suggested command on the same configuration when
  // the root moves.
  if (inipath.get() != Py_None) ini = " -c " + to_path(inipath.get()).string();
  std::string joined;
  for (const auto& a : outside) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  vorn_user_error_new_err(fmt::format(
                              "Collection args outside the pytest root {}: {}\npytest names tests under such args "
                              "relative to the arg rather than the root, so the names are unrooted: ambiguous across "
                              "args and not reproducible from the root. Move the pytest root above every arg, e.g.: "
                              "pytest{} --rootdir={} ...",
                              root.string(), joined, ini, common_text))
      .raise();
  throw PyErrAlreadySet();
}

// Gives load failures a Python face: an IoError's code picks the exception class, and any other
// Error becomes a plain OSError.
env::RoleConfig load_collector_role_config(bool offline) {
  try {
    return env::RoleConfig::load(env::kCollectorRole, offline);
  } catch (const IoError& e) {
    PyErr_SetString(os_error_class(e.code()), e.chain().c_str());
    throw PyErrAlreadySet();
  } catch (const Error& e) {
    PyErr_SetString(PyExc_OSError, e.chain().c_str());
    throw PyErrAlreadySet();
  }
}

namespace {

// Whether the services are another machine's (a URL, or an env file of other than the local
// daemon): those out of reach, or refusing this machine, are no reason to stop its tests.
bool remote_services() {
  if (env::env_var("VORN_URL")) return true;
  try {
    const std::filesystem::path home = env::get_env_home();
    return env::EnvConfig::from_env_file(home, home / "services-client.env").typ != env::EnvType::Local;
  } catch (...) {
    // An env file that cannot be read counts as local, so the caller reports the failure instead
    // of going offline.
    return false;
  }
}

}  // namespace

env::RoleConfig load_remote_role_or_offline(bool quiet) {
  try {
    return env::RoleConfig::load(env::kCollectorRole, false);
  } catch (const Error& e) {
    // For local services the role is loaded a second time, through the function that turns a
    // failure into a Python error. If this attempt succeeds, its role is used.
    if (!remote_services()) return load_collector_role_config(false);
    if (quiet) {
      log::debug(kTestSessionJ4Log, "Cannot use the services ({}); offline", e.chain());
    } else {
      log::error(kTestSessionJ4Log,
                 "Cannot use the services ({}); running offline: every test runs, no baseline is read or saved. "
                 "A CI machine needs the client identity `qk identity issue` writes (VORN_HOME names its folder)",
                 e.chain());
    }
  }
  return load_collector_role_config(true);
}

env::RoleConfig load_collector_role(bool offline, bool web_tunnel) {
  auto user_error = [](const Error& e) {
    vorn_user_error_new_err(e.message()).raise();
    throw PyErrAlreadySet();
  };
  // A set HOME that cannot serve (a relative one) is refused before anything is read, made
  // or started under it; an unset one is looked up where it is needed.
  if (env::env_var_nonempty("HOME")) {
    try {
      (void)env::home_dir();
    } catch (const Error& e) {
      user_error(e);
    }
  }
  auto ensure = [&] {
    try {
      env::ensure_daemon();
    } catch (const Error& e) {
      user_error(e);
    }
  };
  // Remembers that the daemon check has run. It then is not repeated below, and a failed load is
  // an error instead of a reason to go offline.
  bool ensured = false;
  // A named home (VORN_HOME, a CI machine's identity folder) or URL says where the services
  // are: the local daemon is checked only when the environment read turns out to be local.
  if (!offline && !env::env_var("VORN_URL") && !env::env_var_nonempty("VORN_HOME")) {
    std::optional<std::string> id = env::current_env_id();
    // No current environment counts as local. Any other id skips the check here; it runs after the
    // load if the role turns out to be local.
    if (!id || *id == "local") {
      ensure();
      ensured = true;
    }
  }
  env::RoleConfig role =
      offline || ensured ? load_collector_role_config(offline) : load_remote_role_or_offline(false);
  role.env.use_web_tunnel = web_tunnel;
  if (!offline && !ensured && role.env.typ == env::EnvType::Local) ensure();
  return role;
}

// The early options come before the role because `offline` and `web_tunnel` steer its loading. The
// namespace is kept in the result along with the root.
ConstructionStart start_construction(PyObject* early_config) {
  (void)tracer::Tracer::instance();
  ConstructionStart c;
  c.ns = attr_of(early_config, "known_args_namespace");
  c.root = to_path(attr_of(early_config, "rootpath").get());
  c.early = read_early_options(c.ns.get());
  {
    // The project's repository is opened next: libgit2 starts beside the daemon check.
    env::git::StartAhead git_start;
    c.role = load_collector_role(c.early.offline, c.early.web_tunnel);
  }
  check_collection_args(early_config, attr_of(c.ns.get(), "file_or_dir").get(), c.root);
  return c;
}

std::optional<run::CoverageStatsReport> collection_stats_report() {
  // Without coverage stats there is no report, which is not an error.
  run::CoverageStats* stats = run::GlobalCoverage::instance().stats();
  if (stats == nullptr) return std::nullopt;
  return stats->create_report("test collection");
}

// ---- the engine-session mutex ----

void EngineSessionMutex::check_not_owner() const {
  // A callback on the thread that holds the lock would wait for itself forever, so it gets an
  // error. Reading the owner without the lock is enough: only this thread ever stores its own
  // token.
  if (owner_.load(std::memory_order_acquire) == this_thread_token()) {
    PyErr_SetString(PyExc_RuntimeError, "TestSessionJ4 method called from an engine callback");
    throw PyErrAlreadySet();
  }
}

// For callers that hold the interpreter lock, which they hold again on return.
EngineSessionMutex::Guard EngineSessionMutex::lock() {
  check_not_owner();
  if (!mu_.try_lock()) {
    // The holder may need the interpreter lock before it can let go of the mutex, so waiting with
    // it held could deadlock. The free case above skips the cost of releasing it.
    GilRelease release;
    mu_.lock();
  }
  take_ownership();
  return Guard(this);
}

EngineSessionMutex::Guard EngineSessionMutex::lock_released() {
  // No owner check here: a thread that already holds the mutex must not call this.
  mu_.lock();
  take_ownership();
  return Guard(this);
}

void EngineSessionMutex::take_ownership() { owner_.store(this_thread_token(), std::memory_order_release); }

void EngineSessionMutex::unlock() {
  // Cleared while the mutex is still held. Done after the unlock, it could wipe the token of the
  // next holder.
  owner_.store(nullptr, std::memory_order_release);
  mu_.unlock();
}

// ---- finish_collect ----

namespace {

// pytest returns None when neither the item nor its parents carry the marker, so callers compare
// with Py_None, not null.
OwnedRef closest_marker(PyObject* item, const char* name) {
  return OwnedRef::steal(check_py(PyObject_CallMethod(item, "get_closest_marker", "s", name)));
}

// Goes through dict.get, so a missing keyword and an explicit None look the same.
OwnedRef marker_kwarg(PyObject* marker, const char* name) {
  OwnedRef kwargs = attr_of(marker, "kwargs");
  return OwnedRef::steal(check_py(PyObject_CallMethod(kwargs.get(), "get", "s", name)));
}

uint8_t to_u8(PyObject* obj) {
  if (!PyLong_Check(obj)) raise_type_error(obj, "int");
  long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PyErrAlreadySet();
  }
  return static_cast<uint8_t>(v);
}

// The marker's first positional argument, when it has one.
OwnedRef first_arg(PyObject* marker) {
  OwnedRef args = attr_of(marker, "args");
  Py_ssize_t n = PyObject_Length(args.get());
  if (n < 0) throw PyErrAlreadySet();
  // An empty reference means "no positional argument", which callers keep apart from an argument
  // that is None.
  if (n == 0) return {};
  return OwnedRef::steal(check_py(PySequence_GetItem(args.get(), 0)));
}

std::optional<std::chrono::nanoseconds> marker_timeout(PyObject* item) {
  OwnedRef marker = closest_marker(item, "timeout");
  if (marker.get() == Py_None) return std::nullopt;
  OwnedRef value = first_arg(marker.get());
  // The positional form wins: timeout(5, timeout=9) gives 5 seconds. A value of None in either
  // form means no timeout.
  if (!value) value = marker_kwarg(marker.get(), "timeout");
  if (value.get() == Py_None) return std::nullopt;
  double secs = PyFloat_AsDouble(value.get());
  if (secs == -1.0 && PyErr_Occurred()) throw PyErrAlreadySet();
  // NaN and negative values become a timeout of zero, not "no timeout".
  if (std::isnan(secs) || secs < 0) secs = 0;
  // Durations of 64-bit seconds; the engine keeps nanoseconds in 64 bits, which the check
  // below bounds too.
  double nanos = std::round(secs * 1e9);
  // The limit sits just below the largest int64 (about 9.22e18), so the cast below cannot
  // overflow; infinity fails here as well. 1.5 seconds becomes 1500000000.
  if (!(nanos < 9.2e18)) throw InternalError(fmt::format("cannot convert float seconds to Duration: value is either too big or NaN ({})", secs));
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

std::optional<std::string> marker_group(PyObject* item) {
  OwnedRef marker = closest_marker(item, "vorn_group");
  // vorn_group wins; xdist_group is looked at only when it is absent.
  if (marker.get() == Py_None) marker = closest_marker(item, "xdist_group");
  if (marker.get() == Py_None) return std::nullopt;
  OwnedRef value = first_arg(marker.get());
  if (!value) {
    OwnedRef kwargs = attr_of(marker.get(), "kwargs");
    // A marker without arguments puts its test in the group "default", together with other tests
    // marked that way.
    value = OwnedRef::steal(check_py(PyObject_CallMethod(kwargs.get(), "get", "ss", "name", "default")));
  }
  return to_string(value.get());
}

}  // namespace

// `info` is a pair: the pytest item, then a dict whose keys are the fixture names.
run::CollectedTest collected_test_from_info(PyObject* info) {
  OwnedRef item = OwnedRef::steal(check_py(PySequence_GetItem(info, 0)));
  OwnedRef fixtures = OwnedRef::steal(check_py(PySequence_GetItem(info, 1)));
  run::CollectedTest t;
  t.nodeid = to_string(attr_of(item.get(), "nodeid").get());

  OwnedRef node_mutex = closest_marker(item.get(), "vorn_node_mutex");
  OwnedRef main_worker = closest_marker(item.get(), "vorn_main_worker");
  // With both markers on a test, the node mutex wins over the main worker.
  t.queue = node_mutex.get() != Py_None    ? scheduler::QueueId::NodeMutex
            : main_worker.get() != Py_None ? scheduler::QueueId::MainOnly
                                           : scheduler::QueueId::Regular;

  OwnedRef vorn_flaky = closest_marker(item.get(), "vorn_flaky");
  if (vorn_flaky.get() != Py_None) {
    OwnedRef tail = marker_kwarg(vorn_flaky.get(), "tail_run");
    if (tail.get() == Py_None) {
      log::warn(kTestSessionJ4Log, "vorn_flaky pytest marker without tail_run on test {}", t.nodeid);
    } else {
      t.tail_run = check_py(PyObject_IsTrue(tail.get())) != 0;
    }
  }

  OwnedRef flaky = closest_marker(item.get(), "flaky");
  if (flaky.get() != Py_None) {
    // `reruns` counts the runs after the first, so reruns=2 gives max_runs 3. It wins when
    // max_runs is given as well.
    OwnedRef reruns = marker_kwarg(flaky.get(), "reruns");
    if (reruns.get() != Py_None) {
      // reruns=255 would wrap to 0 runs: the count saturates.
      uint8_t r = to_u8(reruns.get());
      t.max_runs = r == 255 ? uint8_t{255} : static_cast<uint8_t>(r + 1);
    } else {
      OwnedRef max_runs = marker_kwarg(flaky.get(), "max_runs");
      // max_runs is already the total and is taken as it is; a bare flaky marker gives 2, one
      // retry.
      t.max_runs = max_runs.get() == Py_None ? uint8_t{2} : to_u8(max_runs.get());
    }
  }

  t.timeout = marker_timeout(item.get());
  t.group = marker_group(item.get());

  // PyDict_Next works on real dicts only and lends its references, so each key is copied into a
  // std::string at once.
  if (!PyDict_Check(fixtures.get())) raise_type_error(fixtures.get(), "PyDict");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(fixtures.get(), &pos, &key, &value)) t.fixtures.push_back(to_string(key));
  return t;
}

// Exactly one of the two must be present; both together or neither is refused with a RuntimeError.
CollectCase decide_collect_case(bool has_test_infos, bool has_errors) {
  if (has_test_infos && !has_errors) return CollectCase::Success;
  if (!has_test_infos && has_errors) return CollectCase::Failure;
  log::error(kTestSessionJ4Log, "finish_collect without ambiguous results");
  PyErr_SetString(PyExc_RuntimeError, "finish_collect requires either test_infos or error");
  throw PyErrAlreadySet();
}

// ---- lifecycle helpers ----

std::vector<uint8_t> byte_sequence(PyObject* obj) {
  // Bytes are copied in one go. Other sequences go item by item through to_u8, which refuses
  // values outside 0 to 255.
  if (PyBytes_Check(obj)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(obj));
  }
  return sequence_of<uint8_t>(obj, to_u8);
}

std::string py_text(PyObject* obj) { return to_string(obj); }
std::vector<std::string> text_sequence(PyObject* obj) { return to_string_list(obj); }

run::LoadConfig load_config_from(PyObject* autoload_paths, const env::Workspace& workspace, std::string profile,
                                 bool incremental_line_coverage) {
  return load_config_for(autoload_path_list(autoload_paths), workspace, std::move(profile), incremental_line_coverage);
}

// Takes any iterable, a generator too, unlike sequence_of, which needs a length. A str is refused
// since each character would pass as a path.
std::vector<std::filesystem::path> autoload_path_list(PyObject* autoload_paths) {
  if (PyUnicode_Check(autoload_paths)) {
    PyErr_SetString(PyExc_TypeError, "argument 'autoload_paths': Can't extract `str` to `Vec`");
    throw PyErrAlreadySet();
  }
  std::vector<std::filesystem::path> paths;
  {
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(autoload_paths));
    if (!it) {
      // Replaces the error PyObject_GetIter left with one that names the argument.
      PyErr_Format(PyExc_TypeError, "argument 'autoload_paths': '%.200s' object is not iterable",
                   Py_TYPE(autoload_paths)->tp_name);
      throw PyErrAlreadySet();
    }
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()))) paths.push_back(to_path(item.get()));
    if (PyErr_Occurred()) throw PyErrAlreadySet();
  }
  return paths;
}

run::LoadConfig load_config_for(const std::vector<std::filesystem::path>& paths, const env::Workspace& workspace,
                                std::string profile, bool incremental_line_coverage) {
  run::LoadConfig config;
  config.profile = std::move(profile);
  config.incremental_line_coverage = incremental_line_coverage;
  for (const auto& p : paths) {
    // The workspace treats a path under none of its roots as a broken invariant; here it is
    // the caller's input.
    const std::string& text = p.native();
    bool under_root = false;
    // A path qualifies when it lies under any project or any external directory; the result
    // gathers over both loops.
    for (const env::ProjectRef& project : workspace.projects) under_root |= env::path_below(text, project->dir.native()).has_value();
    for (const auto& [root, dir] : workspace.external_dirs) under_root |= env::path_below(text, dir.native()).has_value();
    // A relative path and an absolute one outside every root end in the same error.
    if (!p.is_absolute() || !under_root) throw InternalError(fmt::format("resolve_path requires an absolute path: {}", p.string()));
    config.autoload_paths.push_back(workspace.resolve_path(text).to_owned());
  }
  return config;
}

void stop_log_collector() { log_collector::stop_global(); }

namespace {

// An optional list of str (None: absent); a str is refused.
std::optional<std::vector<std::string>> arg_opt_string_list(PyObject* obj, const char* name) {
  // Null stands for an argument that was not passed and is treated like None. An empty list is
  // still a present value.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  try {
    return to_string_list(obj);
  } catch (const PyErrAlreadySet&) {
    // The pending error is taken out first so that its text can go into the new message. The new
    // one is a TypeError whatever the first was: a 300 among the bytes raises OverflowError in
    // to_u8 but leaves arg_opt_bytes as TypeError.
    OwnedRef exc = take_py_exc();
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, exc.get());
    throw PyErrAlreadySet();
  }
}

std::optional<std::vector<uint8_t>> arg_opt_bytes(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  try {
    return byte_sequence(obj);
  } catch (const PyErrAlreadySet&) {
    OwnedRef exc = take_py_exc();
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, exc.get());
    throw PyErrAlreadySet();
  }
}

}  // namespace

FinishCollectArgs convert_finish_collect_args(PyObject* test_infos, PyObject* deselected, PyObject* errors,
                                              PyObject* collect_reports) {
  FinishCollectArgs a;
  a.deselected = arg_opt_string_list(deselected, "deselected");
  a.errors = arg_opt_string_list(errors, "errors");
  a.collect_reports = arg_opt_bytes(collect_reports, "collect_reports");
  // Only the pointer is kept, with no reference taken here, so the caller must keep the object
  // alive while the result is in use. An empty list is not null and still counts as given.
  a.test_infos = test_infos == Py_None ? nullptr : test_infos;
  return a;
}

}  // namespace vorn::j4
