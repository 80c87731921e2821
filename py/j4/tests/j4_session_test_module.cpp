// _j4_test functions over the session class's parts: options, collected items, role loading,
// engine callbacks driven from an engine thread, the forker, and the engine-session slot over
// a scripted session.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/keep_forever.h"
#include "j4/bind/entry.h"
#include "j4/py_err.h"
#include "j4/test_session_j4.h"
#include "j4/test_session_j4_build.h"
#include "j4/test_session_j4_type.h"
#include "run/global_coverage.h"
#include "tracer/tracer.h"
#include "run/task_context.h"
#include "run/testing/stand_in_types.h"

namespace vorn::j4 {

// A stand-in master: what wait_for_vassal_collect reaches through the engine-session traits.
class StandInMaster : public run::testing::TestSession {
 public:
  // Lets subclasses pass as the master. The traits below do not rely on this value but on the
  // class itself, through a dynamic_cast.
  run::SessionType type() const override { return run::SessionType::MasterSession; }
  // Gives the outcome of the vassal's collection. MiniMaster implements it by reading the first
  // frame of its pipe, so a call can block until the vassal has collected.
  virtual VassalCollect wait_for_vassal() = 0;
};

template <>
struct EngineSessionTraits<run::testing::StandInTypes> {
  // The stand-in plan filters when it names paths.
  static CollectFilter collect_filter(const run::testing::StandInTypes::LoadPlan& plan) {
    // The first member tells whether to filter at all. A plan without names gives false and an
    // empty list, which means no filter and not a filter that matches nothing.
    return {!plan.names.empty(), plan.names};
  }
  static std::optional<VassalCollect> wait_for_vassal(run::testing::TestSession& session) {
    auto* master = dynamic_cast<StandInMaster*>(&session);
    // The cast decides, not type(): ScriptedSession also reports MasterSession but does not derive
    // from StandInMaster, so it gives nullopt here, as MiniVassal does.
    if (master == nullptr) return std::nullopt;
    return master->wait_for_vassal();
  }
};

namespace {

PyObject* none() { Py_RETURN_NONE; }

// The length is passed along, so text with a zero byte inside is kept whole. The bytes must be
// valid UTF-8, or Python raises a decoding error.
OwnedRef str(std::string_view s) {
  return OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

OwnedRef opt_str(const std::optional<std::string>& s) { return s ? str(*s) : OwnedRef::borrow(Py_None); }

// Keeps three states apart: an unset option becomes None, so a test can tell it from an explicit
// False.
OwnedRef opt_bool(std::optional<bool> b) { return OwnedRef::borrow(!b ? Py_None : *b ? Py_True : Py_False); }

OwnedRef py_bool(bool b) { return OwnedRef::borrow(b ? Py_True : Py_False); }

OwnedRef py_u64(uint64_t v) { return OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(v))); }

OwnedRef str_list(const std::vector<std::string>& v) {
  OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
  // PyList_Append takes a reference of its own, so the temporary string may be released at the end
  // of each round.
  for (const auto& s : v) check_py(PyList_Append(list.get(), str(s).get()));
  return list;
}

// PyDict_SetItemString does not steal the reference. The dictionary takes its own, and the one in
// value is dropped when this function returns.
void set_item(PyObject* dict, const char* key, OwnedRef value) { check_py(PyDict_SetItemString(dict, key, value.get())); }

// Copies the text out, because the UTF-8 buffer belongs to the Python string and goes away with
// it. An object that is not a string leaves Python's TypeError set and comes out as
// PyErrAlreadySet.
std::string text(PyObject* obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) throw PyErrAlreadySet();
  return std::string(s, static_cast<size_t>(n));
}

// ---- options, collection args, collected items, role ----

PyObject* opts_early(PyObject*, PyObject* ns) {
  return py_entry([&]() -> PyObject* {
    EarlyOptions o = read_early_options(ns);
    OwnedRef d = OwnedRef::steal(check_py(PyDict_New()));
    // A level of 0 and no level at all are different results: the first gives the number 0, the
    // second None.
    set_item(d.get(), "console_level",
             o.console_level ? py_u64(*o.console_level) : OwnedRef::borrow(Py_None));
    set_item(d.get(), "offline", py_bool(o.offline));
    set_item(d.get(), "web_tunnel", py_bool(o.web_tunnel));
    return d.release();
  });
}

PyObject* opts_session(PyObject*, PyObject* ns) {
  return py_entry([&]() -> PyObject* {
    SessionOptions o = read_session_options(ns);
    OwnedRef d = OwnedRef::steal(check_py(PyDict_New()));
    set_item(d.get(), "web_tunnel", py_bool(o.web_tunnel));
    set_item(d.get(), "canary", py_bool(o.canary));
    set_item(d.get(), "profile", opt_str(o.profile));
    set_item(d.get(), "capture", opt_bool(o.capture));
    set_item(d.get(), "discover_deps", py_bool(o.discover_deps));
    set_item(d.get(), "apply_discovery", opt_str(o.apply_discovery));
    set_item(d.get(), "keep_modules", py_bool(o.keep_modules));
    set_item(d.get(), "disable_sensors", py_bool(o.disable_sensors));
    set_item(d.get(), "threaded_workers", py_bool(o.threaded_workers));
    set_item(d.get(), "workers", o.workers ? py_u64(*o.workers) : OwnedRef::borrow(Py_None));
    set_item(d.get(), "no_baseline", py_bool(o.no_baseline));
    set_item(d.get(), "stealing", py_bool(o.stealing));
    set_item(d.get(), "baseline", str_list(o.baseline));
    set_item(d.get(), "rerun_unhealthy", py_bool(o.rerun_unhealthy));
    set_item(d.get(), "max_worker_mem_mb", py_u64(o.max_worker_mem_mb));
    set_item(d.get(), "coverage_stats", py_bool(o.coverage_stats));
    set_item(d.get(), "skip_redundant", opt_bool(o.skip_redundant));
    set_item(d.get(), "incremental_line_coverage", opt_bool(o.incremental_line_coverage));
    if (o.cov_export) {
      // The temporary path string lives until the end of this statement, and Py_BuildValue copies
      // its text before that, so no dangling pointer is left in the tuple.
      OwnedRef t = OwnedRef::steal(check_py(
          Py_BuildValue("(si)", o.cov_export->file.string().c_str(), static_cast<int>(o.cov_export->format))));
      set_item(d.get(), "cov_export", std::move(t));
    } else {
      set_item(d.get(), "cov_export", OwnedRef::borrow(Py_None));
    }
    return d.release();
  });
}

// check_args(early_config, file_or_dir, root)
PyObject* check_args(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject *early_config = nullptr, *file_or_dir = nullptr;
    const char* root = nullptr;
    if (!PyArg_ParseTuple(args, "OOs", &early_config, &file_or_dir, &root)) throw PyErrAlreadySet();
    check_collection_args(early_config, file_or_dir, root);
    return none();
  });
}

// ---- the options applied to the session settings ----

OwnedRef settings_dict(const SessionCtx& ctx, const EngineBuildSettings& s) {
  // The results of apply_session_options lie in two places: the shared configuration in the
  // context and the separate build settings. This joins both in one dictionary under the names
  // opts_session uses where they match. The context must still hold its configuration, so this
  // cannot follow session_builder_from, which moves it out.
  const live::SessionConfig& c = *ctx.config;
  OwnedRef d = OwnedRef::steal(check_py(PyDict_New()));
  set_item(d.get(), "web_tunnel", py_bool(c.role.env.use_web_tunnel));
  set_item(d.get(), "canary", py_bool(c.canary));
  set_item(d.get(), "profile", str(s.profile));
  set_item(d.get(), "capture", py_bool(c.run.tracer.capture_console));
  set_item(d.get(), "discover_deps", py_bool(c.run.discover_deps));
  set_item(d.get(), "apply_discovery",
           c.run.apply_discovery ? str(c.run.apply_discovery->to_string()) : OwnedRef::borrow(Py_None));
  set_item(d.get(), "keep_modules", py_bool(c.run.keep_modules));
  set_item(d.get(), "disable_sensors", py_bool(c.run.disable_sensors));
  set_item(d.get(), "threaded_workers", py_bool(s.threaded_workers));
  set_item(d.get(), "workers_per_node", py_u64(s.parallel.workers_per_node));
  set_item(d.get(), "no_baseline", py_bool(s.no_baseline));
  set_item(d.get(), "baseline", str_list(s.baseline));
  set_item(d.get(), "rerun_unhealthy", py_bool(s.rerun_unhealthy));
  set_item(d.get(), "max_worker_mem_mb", py_u64(c.run.max_worker_mem_mb));
  set_item(d.get(), "coverage_stats", py_bool(c.run.coverage_stats));
  OwnedRef flags = OwnedRef::steal(check_py(PyList_New(0)));
  for (size_t i = 0; i < 3; ++i) check_py(PyList_Append(flags.get(), py_u64(ctx.run_flag_overrides[i]).get()));
  set_item(d.get(), "overrides", std::move(flags));  // skip_redundant, stealing, incremental (2: unset)
  set_item(d.get(), "cov_export", s.cov_export ? py_u64(s.cov_export->format) : OwnedRef::borrow(Py_None));
  return d;
}

// apply_opts(ns, console_level, discovery): the options over a bare context; discovery "ok"
// finds every job, "client" fails to connect, "lookup" finds none. Eight cores, no CI.
PyObject* apply_opts(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* ns = nullptr;
    unsigned int level = 20;
    const char* discovery = nullptr;
    if (!PyArg_ParseTuple(args, "OIs", &ns, &level, &discovery)) throw PyErrAlreadySet();
    SessionCtx ctx;
    ctx.ci.profile = "ci-profile";
    ctx.config = std::make_shared<live::SessionConfig>();
    // The level has to lie between 0 and 255, as the cast keeps the low eight bits: 276 would
    // arrive as 20.
    ctx.config->run.tracer = tracer::TracerConfig::create(static_cast<uint8_t>(level));
    OptionSeams seams;
    // The fixed core count and the empty CI data make the worker numbers the same on each machine;
    // the caller's worker count is the one input that varies.
    seams.parallel = [](std::optional<uint64_t> workers) {
      return scheduler::ParallelConfig::from_parts(8, env::CiMeta{}, workers);
    };
    std::string mode = discovery;
    // The two failures come at different stages. "client" throws as soon as the client is
    // requested, while "lookup" hands out a working client that throws when it is asked for a
    // name. The mode is captured by value, so the inner function does not depend on this frame.
    seams.discovery_client = [mode](const env::RoleConfig&) -> std::function<Uuid(const std::string&)> {
      if (mode == "client") throw Error("no database here");
      return [mode](const std::string& name) -> Uuid {
        if (mode == "lookup") throw Error("Job not found: " + name);
        // A fixed id lets the test compare the text under apply_discovery with a known value.
        return Uuid::from_u64_pair(1, 2);
      };
    };
    std::shared_ptr<live::SessionConfig> extra;
    // A second owner of the configuration, for the case in which the context does not hold it
    // alone. It is declared outside the if so that it is still alive while the options are
    // applied.
    if (mode == "shared") extra = ctx.config;
    EngineBuildSettings s = apply_session_options(ctx, read_session_options(ns), seams);
    return settings_dict(ctx, s).release();
  });
}

// prepare(early_config): the construction's steps up to the engine build, for real.
PyObject* prepare(PyObject*, PyObject* early_config) {
  return py_entry([&]() -> PyObject* {
    ConstructionStart start = start_construction(early_config);
    // The second step takes the result of the first, so the order is fixed. The default seams are
    // used here, in contrast to apply_opts, so the worker numbers can depend on the machine.
    PreparedConstruction p = prepare_construction(start, default_option_seams());
    return settings_dict(*p.ctx, p.settings).release();
  });
}

// install_live(early_config): the construction up to the engine build, then the live session
// over an engine Python session built here; (coverage installed, both slots set, the live
// session the active one).
PyObject* install_live(PyObject*, PyObject* early_config) {
  return py_entry([&]() -> PyObject* {
    ConstructionStart start = start_construction(early_config);
    PreparedConstruction p = prepare_construction(start, default_option_seams());
    // The engine build configures the tracer (console capture off here).
    tracer::Tracer::instance().set_config(p.ctx->config->run.tracer, true);
    // Static, so that the slots last as long as the live session, which is kept for the rest of
    // the process below. A second call therefore finds the slots as the first one left them.
    static LiveSlot hooks_slot, forker_slot;
    std::shared_ptr<SessionJ4> live = install_live_session(
        build_py_session(p.ctx, &run::GlobalCoverage::instance()), hooks_slot, forker_slot);
    keep_forever(live);
    // Both slots must hold the address of the one session_spans() object; a slot that is empty or
    // points elsewhere makes the result False.
    bool slots = hooks_slot.get() == &session_spans() && forker_slot.get() == &session_spans();
    return Py_BuildValue("(OOO)", run::GlobalCoverage::process_installed() ? Py_True : Py_False,
                         slots ? Py_True : Py_False, SessionJ4::active() == live ? Py_True : Py_False);
  });
}

// builder_from(early_config): the bootstrap bundle of the prepared construction: (profile,
// workers per node, the three overrides (None: unset), the configuration moved into the
// bundle alone).
PyObject* builder_from(PyObject*, PyObject* early_config) {
  return py_entry([&]() -> PyObject* {
    ConstructionStart start = start_construction(early_config);
    PreparedConstruction p = prepare_construction(start, default_option_seams());
    run::SessionBuilder bundle = session_builder_from(p);
    // Returns borrowed pointers to the constants. That fits the "O" format below, which takes its
    // own reference to each object.
    auto o = [](std::optional<bool> v) -> PyObject* { return !v ? Py_None : *v ? Py_True : Py_False; };
    // Shows that the configuration was moved and not copied: the context's pointer is null and the
    // bundle is the one owner left. It is worked out before exclusive_config is called, so it
    // describes the bundle as session_builder_from left it.
    bool alone = p.ctx->config == nullptr && bundle.py.live.config.use_count() == 1;
    (void)run::exclusive_config(bundle);  // writable: fatal otherwise
    return Py_BuildValue("(sK(OOO)O)", bundle.profile.c_str(),
                         static_cast<unsigned long long>(bundle.parallel.workers_per_node),
                         o(bundle.overrides.skip_redundant), o(bundle.overrides.work_stealing),
                         o(bundle.overrides.incremental_line_coverage), alone ? Py_True : Py_False);
  });
}

PyObject* collected_test(PyObject*, PyObject* info) {
  return py_entry([&]() -> PyObject* {
    // The conversion reads the Python info object once. What follows turns the C++ result back
    // into Python values, so a test sees the converted fields and not its own input.
    run::CollectedTest t = collected_test_from_info(info);
    OwnedRef d = OwnedRef::steal(check_py(PyDict_New()));
    set_item(d.get(), "nodeid", str(t.nodeid));
    set_item(d.get(), "fixtures", str_list(t.fixtures));
    // The queue is an enumeration, and its number is shown under the key "mutex". A test that
    // compares it depends on the order of the enumerators.
    set_item(d.get(), "mutex", py_u64(static_cast<uint64_t>(t.queue)));
    set_item(d.get(), "tail_run", opt_bool(t.tail_run));
    // None stands for no limit given, which differs from a limit of 0. MiniVassal::run reads the
    // same missing value as one attempt.
    set_item(d.get(), "max_runs", t.max_runs ? py_u64(*t.max_runs) : OwnedRef::borrow(Py_None));
    set_item(d.get(), "timeout_ns",
             t.timeout ? OwnedRef::steal(check_py(PyLong_FromLongLong(t.timeout->count()))) : OwnedRef::borrow(Py_None));
    set_item(d.get(), "group", opt_str(t.group));
    return d.release();
  });
}

PyObject* collect_case(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    int infos = 0, errors = 0;
    if (!PyArg_ParseTuple(args, "pp", &infos, &errors)) throw PyErrAlreadySet();
    // The decision depends on the two flags alone, so a test can cover it completely with four
    // calls.
    return str(decide_collect_case(infos != 0, errors != 0) == CollectCase::Success ? "success" : "failure").release();
  });
}

PyObject* role_load(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    int offline = 0, tunnel = 0;
    if (!PyArg_ParseTuple(args, "pp", &offline, &tunnel)) throw PyErrAlreadySet();
    env::RoleConfig role = load_collector_role(offline != 0, tunnel != 0);
    // The "s" format needs text that ends in a zero byte. The std::string made from the type name
    // provides it and lives until Py_BuildValue has copied the text.
    return Py_BuildValue("(ssO)", std::string(env::env_type_name(role.env.typ)).c_str(), role.env.web_addr.c_str(),
                         role.env.use_web_tunnel ? Py_True : Py_False);
  });
}

// start(early_config) -> (root, console_level, env type)
PyObject* start(PyObject*, PyObject* early_config) {
  return py_entry([&]() -> PyObject* {
    ConstructionStart c = start_construction(early_config);
    return Py_BuildValue("(sOs)", c.root.string().c_str(),
                         c.early.console_level ? py_u64(*c.early.console_level).release() : Py_NewRef(Py_None),
                         std::string(env::env_type_name(c.role.env.typ)).c_str());
  });
}

// load_config(start_dir, autoload_paths) -> [(root name, rel path)], over a workspace found from
// start_dir.
PyObject* load_config(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* dir = nullptr;
    PyObject* paths = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &dir, &paths)) throw PyErrAlreadySet();
    static env::Workspace* ws = nullptr;
    // The workspace is created once and kept for the process, so the start_dir of the first call
    // decides and later calls reuse its result.
    if (ws == nullptr) ws = new env::Workspace(env::Workspace::create(dir, env::CiMeta{}));
    // The profile "prof" and the true flag are fixed inputs. Both come back in the result, which
    // shows that load_config_from passes them through.
    run::LoadConfig c = load_config_from(paths, *ws, "prof", true);
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    for (const auto& p : c.autoload_paths) check_py(PyList_Append(list.get(), str(p.rel_path.string()).get()));
    // The result is a tuple of the relative paths, the profile and the flag. "N" hands the
    // released list over without another reference, while "O" adds one to the constant.
    return Py_BuildValue("(NsO)", list.release(), c.profile.c_str(), c.incremental_line_coverage ? Py_True : Py_False);
  });
}

// ---- a live session that records its spans ----

class RecordingSpans final : public LiveSpans {
 public:
  // Stands in for a real span with a fresh (type, name) tuple and keeps the row under the tuple's
  // address until finish_span_impl asks for it. The tuple is built before the mutex is taken, so
  // no Python object is created while it is held.
  OwnedRef start_span_impl(db::Span row, std::optional<std::string> slug) override {
    OwnedRef obj = OwnedRef::steal(check_py(Py_BuildValue("(ss)", row.type.c_str(), row.name.c_str())));
    std::lock_guard lock(mu_);
    journal_.push_back(fmt::format("start {}:{} slug={}", row.type, row.name, slug.value_or("-")));
    // The row is moved last, because the journal line above still reads its type and name.
    open_[obj.get()] = std::move(row);
    return obj;
  }
  // Looks the row up by the address of the span object. A span that was not started here, or was
  // finished before, gives nullopt and leaves no journal line, so a double finish does not show up
  // twice.
  std::optional<db::Span> finish_span_impl(PyObject* span, uint8_t result, std::optional<db::StrMap>,
                                           std::optional<std::string> error) override {
    std::lock_guard lock(mu_);
    auto it = open_.find(span);
    if (it == open_.end()) return std::nullopt;
    db::Span row = std::move(it->second);
    // The row has been moved out by now. Erasing the entry makes a second finish of the same
    // object find nothing.
    open_.erase(it);
    row.result = result;
    if (error) row.error = *error;
    // For a span named t with result 2 and the error "boom" the line reads "finish t result=2
    // error=boom"; without an error it ends after the number.
    journal_.push_back(fmt::format("finish {} result={}{}", row.name, result, error ? " error=" + *error : ""));
    return row;
  }
  // Returns a copy made under the mutex, so the caller can walk through it while engine threads go
  // on adding lines.
  std::vector<std::string> journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    // Just the lines go. Spans that are still open stay in the map and can be finished afterwards.
    journal_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> journal_;
  // The keys are plain addresses without a reference. The caller must hold on to the span object
  // until it is finished, because Python may give a freed address to the next tuple, which would
  // then take over the entry.
  std::map<PyObject*, db::Span> open_;
};

RecordingSpans& spans() {
  static auto* s = new RecordingSpans();  // forked children use it too
  return *s;
}

PyObject* spans_journal(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* { return str_list(spans().journal()).release(); });
}

PyObject* spans_clear(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    spans().clear();
    return none();
  });
}

// The outcome of one engine call: "ok" or "<kind>: <text>".
template <class F>
std::string outcome(F&& fn) {
  // The handlers are tried from top to bottom, so a more general type has to stay below the types
  // derived from it. Exceptions of other types pass through to the caller.
  try {
    fn();
    return "ok";
  } catch (const live::SessionError& e) {
    // A signal has its own short answer without text, so a test can tell it from the generic
    // session errors.
    if (std::holds_alternative<live::Signaled>(e.kind())) return "Signaled";
    return "Generic: " + fmt::format("{:#}", e);
  } catch (const InternalError& e) {
    return "Internal: " + e.message();
  } catch (const Error& e) {
    return "Error: " + fmt::format("{:#}", e);
  }
}

// Runs fn on a new thread without the interpreter lock, as the engine does.
template <class F>
void on_engine_thread(F&& fn) {
  // The lock has to be free until the join is over: the callbacks on the new thread need it to run
  // Python code, and keeping it here would leave both threads waiting for each other. The
  // destructor takes it back afterwards.
  GilRelease release;
  // An exception that leaves a std::thread function ends the process through std::terminate, so
  // the callers wrap their engine calls in outcome.
  std::thread(std::forward<F>(fn)).join();
}

// hooks_master(session_hooks, reports) -> list of outcomes: start_master, then one per report.
PyObject* hooks_master(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject *hooks = nullptr, *reports = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &hooks, &reports)) throw PyErrAlreadySet();
    std::vector<std::vector<uint8_t>> bytes;
    OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(reports)));
    while (OwnedRef r = OwnedRef::steal(PyIter_Next(it.get()))) {
      auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AsString(r.get()));
      if (p == nullptr) throw PyErrAlreadySet();
      // The bytes are copied while the interpreter lock is held, so the engine thread works on C++
      // data and touches no Python object of the list.
      bytes.emplace_back(p, p + PyBytes_GET_SIZE(r.get()));
    }
    auto session_hooks = std::make_shared<J4SessionHooks>(OwnedRef::borrow(hooks));
    std::vector<std::string> out;
    on_engine_thread([&] {
      std::shared_ptr<run::MasterHooks> master;
      out.push_back(outcome([&] { master = session_hooks->start_master(); }));
      // Without a master there is nothing to give the reports to, and the list then has a single
      // entry: the reason why start_master failed.
      if (!master) return;
      const db::Span span = db::Span::create("test", "t");
      // Each report has its own outcome, so one that fails does not keep the following ones from
      // being handled.
      for (const auto& b : bytes) out.push_back(outcome([&] { master->handle_finished(run::FinishedTest{b, span, false}); }));
    });
    return str_list(out).release();
  });
}

// hooks_vassal(session_hooks, tasks, fail_started) -> list of outcomes: start_vassal,
// seed_isolated_paths, init_worker(3, False), run_test per task ("ok <report hex>"),
// finish_batch, close_worker. A task is (name, max_attempts, attempt, reasons).
PyObject* hooks_vassal(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject *hooks = nullptr, *tasks_obj = nullptr;
    int fail_started = 0;
    if (!PyArg_ParseTuple(args, "OOp", &hooks, &tasks_obj, &fail_started)) throw PyErrAlreadySet();
    std::vector<scheduler::WorkerTask> tasks;
    OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(tasks_obj)));
    while (OwnedRef t = OwnedRef::steal(PyIter_Next(it.get()))) {
      const char* name = nullptr;
      unsigned int max_attempts = 0, attempt = 0;
      PyObject* reasons = nullptr;
      if (!PyArg_ParseTuple(t.get(), "sIIO", &name, &max_attempts, &attempt, &reasons)) throw PyErrAlreadySet();
      scheduler::WorkerTask task;
      // The name points into the Python string of this tuple. It is copied here because the tuple
      // may be released at the end of the round.
      task.name = name;
      // The value must fit into eight bits: the cast would turn 256 into 0.
      task.max_attempts = static_cast<uint8_t>(max_attempts);
      task.attempt = attempt;
      OwnedRef rit = OwnedRef::steal(check_py(PyObject_GetIter(reasons)));
      while (OwnedRef r = OwnedRef::steal(PyIter_Next(rit.get()))) task.select.reasons.push_back(text(r.get()));
      tasks.push_back(std::move(task));
    }
    // PyIter_Next returns null both at the end and on an error, so the end of the loop alone does
    // not tell whether all tasks were read.
    if (PyErr_Occurred()) throw PyErrAlreadySet();
    run::GlobalCoverage& coverage = run::GlobalCoverage::instance();
    // A worker's task for the run only: later tests of this process expect none.
    struct TaskForTheRun {
      run::GlobalCoverage& coverage;
      bool set = false;
      // As a destructor it runs on each way out, exceptions included. The flag makes sure that a
      // task which was there before this call is left in place.
      ~TaskForTheRun() {
        if (set) coverage.set_process_task_ctx(nullptr);
      }
    } task_for_run{coverage};
    if (!coverage.process_task()) {
      // Worker 3 is also the number given to seed_isolated_paths and init_worker below, so the
      // task and the calls agree.
      coverage.set_process_task_ctx(run::TaskContext::create(3, true, std::nullopt, {}, 0));
      task_for_run.set = true;
    }
    auto session_hooks = std::make_shared<J4SessionHooks>(OwnedRef::borrow(hooks));
    // The recorder goes into the slot before start_vassal runs, so that the spans of the whole run
    // end up in the journal.
    session_hooks->slot().set(&spans());
    std::vector<std::string> out;
    on_engine_thread([&] {
      std::shared_ptr<run::WorkerHooks> worker;
      // The calls follow the order of a worker's life: start, seed, initialize, run the tests,
      // finish the batch, close. A failure in one step after the start is recorded and the next
      // step still runs, so finish_batch and close_worker are tried after a failed test too.
      out.push_back(outcome([&] { worker = session_hooks->start_vassal(); }));
      if (!worker) return;
      out.push_back(outcome([&] { worker->seed_isolated_paths(3); }));
      out.push_back(outcome([&] { worker->init_worker(3, false); }));
      for (size_t i = 0; i < tasks.size(); ++i) {
        // Each test is told the name of its successor. With tasks a and b, a gets "b", and b gets
        // nullopt as the last one.
        std::optional<std::string> next = i + 1 < tasks.size() ? std::optional(tasks[i + 1].name) : std::nullopt;
        run::TestRunOutput result;
        std::string o = outcome([&] {
          result = worker->run_test(tasks[i], next, db::Span::create("test", tasks[i].name), [&] {
            // This callback is handed to run_test as its started notice. With fail_started set it
            // throws, which shows how run_test deals with an error that comes from the engine's
            // side.
            if (fail_started != 0) throw live::SessionError(live::Generic{Error("on_started failed")});
          });
        });
        if (o == "ok") {
          std::string hex;
          // Two digits per byte make a binary report readable as text: the bytes 0x46 and 0x0a
          // become "460a".
          for (uint8_t b : result.report) hex += fmt::format("{:02x}", b);
          o = fmt::format("ok {} {} result={}", hex, result.span.name, result.span.result);
        }
        out.push_back(o);
      }
      out.push_back(outcome([&] { worker->finish_batch(); }));
      out.push_back(outcome([&] { worker->close_worker(); }));
    });
    return str_list(out).release();
  });
}

// ---- forker ----

PyObject* set_prctl_delay(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    set_fork_prctl_delay_for_tests(static_cast<uint32_t>(PyLong_AsUnsignedLong(arg)));
    if (PyErr_Occurred()) throw PyErrAlreadySet();
    return none();
  });
}

// forker_fork(slug, span_type, with_slot) -> pid, 0 in the child; the interpreter lock is given
// up around the call, as on the engine's threads.
PyObject* forker_fork(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* slug = nullptr;
    PyObject* span_type = nullptr;
    int with_slot = 0;
    if (!PyArg_ParseTuple(args, "sOp", &slug, &span_type, &with_slot)) throw PyErrAlreadySet();
    std::optional<db::Span> span;
    // The type's text is read from the Python object here, before the interpreter lock is given up
    // for the fork.
    if (span_type != Py_None) span = db::Span::create(text(span_type), "caller");
    // Both forkers are created once and not destroyed, so they remain usable in later calls and in
    // forked children. The first has the recorder in its slot and the second's slot stays empty,
    // which makes with_slot choose between a fork with and without a live session.
    static auto* forker = new std::shared_ptr<ForkerJ4>(std::make_shared<ForkerJ4>());
    static auto* empty_forker = new std::shared_ptr<ForkerJ4>(std::make_shared<ForkerJ4>());
    (*forker)->slot().set(&spans());
    ForkerJ4& f = with_slot != 0 ? **forker : **empty_forker;
    int32_t pid = 0;
    {
      // The inner scope ends right after the fork, so parent and child each hold the interpreter
      // lock again before the Python integer is made.
      GilRelease release;
      pid = f.fork(slug, std::nullopt, "worker", std::nullopt, std::move(span), false);
    }
    return PyLong_FromLong(pid);
  });
}

// forker_run_in_thread(name, fn): the closure calls fn() with the interpreter lock.
PyObject* forker_run_in_thread(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* name = nullptr;
    PyObject* fn = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &name, &fn)) throw PyErrAlreadySet();
    // The reference sits behind a shared_ptr so that copies of the closure leave Python's
    // reference count alone. They can then be made and dropped without the interpreter lock.
    auto callable = std::make_shared<OwnedRef>(OwnedRef::borrow(fn));
    ForkerJ4 forker;
    {
      GilRelease release;
      forker.run_in_thread(name, [callable] {
        GilGuard gil;
        OwnedRef r = OwnedRef::steal(PyObject_CallNoArgs(callable->get()));
        // There is no Python caller on this thread to receive the exception, so it is printed,
        // which also clears it.
        if (!r) PyErr_Print();
        // Drops the reference while this thread still holds the interpreter lock. If it were left
        // to the last copy of the closure, that copy might go away on a thread without the lock.
        callable->reset();
      });
    }
    return none();
  });
}

PyObject* make_thread_func(PyObject*, PyObject* fn) {
  return py_entry([&]() -> PyObject* {
    auto callable = std::make_shared<OwnedRef>(OwnedRef::borrow(fn));
    // Here the closure keeps fn after a call, unlike the one in forker_run_in_thread; the
    // reference lasts until the last copy of the closure is gone.
    return new_thread_func([callable] {
             GilGuard gil;
             OwnedRef r = OwnedRef::steal(PyObject_CallNoArgs(callable->get()));
             if (!r) PyErr_Print();
           })
        .release();
  });
}

// ---- the engine-session slot over a scripted session ----

using Types = run::testing::StandInTypes;

// A session that does no work but writes the name of most calls into a shared list. The slot_
// functions below drive it through an EngineSessionSlot, and slot_events then shows which calls
// arrived and in what order.
class ScriptedSession final : public run::testing::TestSession {
 public:
  explicit ScriptedSession(OwnedRef callback) : callback_(std::move(callback)) {}
  run::SessionType type() const override { return run::SessionType::MasterSession; }
  void load() override { note("load"); }
  // Takes ownership of the session, here of itself, and returns the one to go on with. MiniMaster
  // uses the same contract to give back a different session in the forked child.
  std::unique_ptr<run::testing::TestSession> finish_load(std::unique_ptr<run::testing::TestSession> self) override {
    note("finish_load");
    // On this throw the parameter self is destroyed, and the session with it, so the slot gets
    // nothing back. The note above has been written by then and still shows the attempt.
    if (fail_finish_load) throw Error("finish_load failed");
    return self;
  }
  void finish_collect(run::testing::CollectedTestsResult) override { note("finish_collect"); }
  Types::LoadPlan get_load_plan() override { return {}; }
  // A fixed range, so slot_worker_nums should answer (4, 8): the first worker and the end of the
  // range.
  run::WorkerRange get_worker_range() override { return {4, 8}; }
  // Calls the callback with the interpreter lock until it returns true (20 s at most).
  void run() override {
    note("run");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      GilGuard gil;
      // Declared after the guard and so destroyed before it, which keeps the release of the result
      // under the interpreter lock. The guard itself lasts one round, so other Python threads can
      // take the lock between two calls.
      OwnedRef r = OwnedRef::steal(PyObject_CallNoArgs(callback_.get()));
      if (!r) {
        PyErr_Print();
        break;
      }
      if (PyObject_IsTrue(r.get()) == 1) break;
    }
    note("run done");
  }
  int32_t get_exit_status(std::unique_ptr<run::testing::TestSession>, std::optional<run::CovExportRequest>) override {
    note("get_exit_status");
    // An unusual fixed value, so a test can see that the status came from the session and is not a
    // default.
    return 7;
  }
  void set_load_config(run::LoadConfig c) override { note("set_load_config " + c.profile); }

  // Static like the list itself, because MiniMaster and the release hook of scripted_session write
  // here too, without a ScriptedSession at hand.
  static void note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  static inline std::mutex mu;
  // Shared by all sessions and guarded by mu. Events outlast the session that wrote them, so they
  // can still be read after slot_exit_status has used it up. slot_new and clear_events empty the
  // list.
  static inline std::vector<std::string> events;
  // Set by slot_finish_load just before its call and cleared by slot_new, so a failure asked for
  // in one test does not carry over to a new slot.
  static inline bool fail_finish_load = false;

 private:
  OwnedRef callback_;
};

EngineSessionSlot<Types>* g_slot = nullptr;

// Turns a call before slot_new into an InternalError instead of a null dereference.
EngineSessionSlot<Types>& slot() {
  if (g_slot == nullptr) throw InternalError("slot_new first");
  return *g_slot;
}

PyObject* slot_new(PyObject*, PyObject* callback) {
  return py_entry([&]() -> PyObject* {
    keep_forever_ptr(g_slot);  // a callback may still run on it
    g_slot = new EngineSessionSlot<Types>(std::make_unique<ScriptedSession>(OwnedRef::borrow(callback)));
    // The list and the failure switch are reset together with the slot, so the events seen by a
    // test begin with its own first call.
    std::lock_guard lock(ScriptedSession::mu);
    ScriptedSession::events.clear();
    ScriptedSession::fail_finish_load = false;
    return none();
  });
}

PyObject* slot_load(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    slot().in_place(false, [](auto& s) { s.load(); });
    return none();
  });
}

PyObject* slot_run(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    // The session may run for up to 20 seconds, so the interpreter lock is given up for the call;
    // run takes it back for each round of the callback. A load, in contrast, is passed false.
    slot().in_place(true, [](auto& s) { s.run(); });
    return none();
  });
}

PyObject* slot_worker_nums(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    run::WorkerRange r = slot().in_place(true, [](auto& s) { return s.get_worker_range(); });
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.end));
  });
}

PyObject* slot_set_load_config(PyObject*, PyObject* profile) {
  return py_entry([&]() -> PyObject* {
    run::LoadConfig c;
    c.profile = text(profile);
    slot().in_place(false, [&](auto& s) { s.set_load_config(std::move(c)); });
    return none();
  });
}

PyObject* slot_finish_load(PyObject*, PyObject* fail) {
  return py_entry([&]() -> PyObject* {
    // An error while testing the truth value gives -1 and so counts as false, as the comparison
    // with 1 accepts true alone.
    ScriptedSession::fail_finish_load = PyObject_IsTrue(fail) == 1;
    slot().take_out([](std::unique_ptr<run::testing::TestSession> s) {
      // The pointer is taken first because s is empty once it has been moved into the argument,
      // and the call still needs an object to run on.
      run::testing::TestSession* raw = s.get();
      return raw->finish_load(std::move(s));
    });
    return none();
  });
}

PyObject* slot_exit_status(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    // The function returns the status and not the session, which ends with the parameter of
    // get_exit_status. This is the last call a slot's session gets.
    int32_t status = slot().consume([](std::unique_ptr<run::testing::TestSession> s) {
      run::testing::TestSession* raw = s.get();
      return raw->get_exit_status(std::move(s), std::nullopt);
    });
    return PyLong_FromLong(status);
  });
}

PyObject* slot_events(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::lock_guard lock(ScriptedSession::mu);
    return str_list(ScriptedSession::events).release();
  });
}

// ---- a whole run over a small master and vassal: real forks (vassal, two workers) through
// the module's forker and callbacks ----

void write_frame(int fd, const std::vector<uint8_t>& bytes) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  // Length and body go into one buffer since both workers write to the same pipe. A single write
  // of up to PIPE_BUF bytes is not mixed with others, whereas a separate length could be parted
  // from its body.
  std::vector<uint8_t> frame(reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  for (size_t off = 0; off < frame.size();) {
    ssize_t w = ::write(fd, frame.data() + off, frame.size() - off);
    // The callers are forked children, so the process ends here without unwinding into the code
    // inherited from the parent. The non-zero code lets the waiting parent see the failure.
    if (w <= 0) ::_exit(5);
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
    off += static_cast<size_t>(w);
  }
}

// The session of the forked child, which MiniMaster::finish_load returns in place of the master.
// It holds the write end of the pipe, reports its collection there and lets its workers send their
// test reports through the same descriptor.
class MiniVassal final : public run::testing::TestSession {
 public:
  MiniVassal(std::shared_ptr<run::SessionHooks> hooks, int fd) : hooks_(std::move(hooks)), fd_(fd) {}
  run::SessionType type() const override { return run::SessionType::Vassal; }
  void load() override {}
  std::unique_ptr<run::testing::TestSession> finish_load(std::unique_ptr<run::testing::TestSession> self) override {
    return self;
  }
  // Tells the master: "C" and the test count, or "E" and the collect reports.
  void finish_collect(run::testing::CollectedTestsResult r) override {
    // Kept as a member because run and the workers it forks read the tests from here later.
    collected_ = std::move(r);
    std::vector<uint8_t> frame;
    if (collected_.ok()) {
      std::string n = "C" + std::to_string(std::get<0>(collected_.value).tests.size());
      frame.assign(n.begin(), n.end());
    } else {
      frame = {'E'};
      const auto& reports = std::get<run::CollectErrors>(collected_.value).collect_reports;
      frame.insert(frame.end(), reports.begin(), reports.end());
    }
    write_frame(fd_, frame);
  }
  // The two names make collect_filter report an active filter, and the space in the second one
  // shows whether a name stays in one piece on its way.
  Types::LoadPlan get_load_plan() override { return {{"/srv/tests", "/srv/more tests"}}; }
  // Matches the two workers, 0 and 1, that run forks; the two numbers have to be changed together.
  run::WorkerRange get_worker_range() override { return {0, 2}; }
  // Two forked workers; worker w runs the tests at positions w, w + 2, ...
  void run() override {
    // After a failed collection there are no tests to read. The reports already went to the master
    // in finish_collect.
    if (!collected_.ok()) return;
    const auto& tests = std::get<0>(collected_.value).tests;
    // Started before the forks, so both workers inherit the same hooks object and need not start
    // one of their own.
    std::shared_ptr<run::WorkerHooks> worker = hooks_->start_vassal();
    std::vector<pid_t> pids;
    for (uint64_t w = 0; w < 2; ++w) {
      pid_t pid = worker->fork(fmt::format("worker{}", w), std::nullopt, "worker", std::nullopt, std::nullopt, true);
      // The parent notes the child and goes on to the next worker. The rest of the loop body runs
      // in the child, which must not reach the next round, or it would fork workers itself.
      if (pid != 0) {
        pids.push_back(pid);
        continue;
      }
      // The child ends with _exit at the bottom of the loop body, which skips the exit handlers
      // and static destructors it inherited. The code tells the parent how the worker fared.
      int code = 0;
      try {
        // Set in the child, so that each process has its own worker's task, and before seeding and
        // initialization. Worker 0 is the main one.
        run::GlobalCoverage::instance().set_process_task_ctx(
            run::TaskContext::create(static_cast<int32_t>(w), w == 0, std::nullopt, {}, 0));
        worker->seed_isolated_paths(w);
        worker->init_worker(w, false);
        // With five tests, worker 0 runs positions 0, 2 and 4, and worker 1 runs 1 and 3. The
        // lists do not overlap, so the processes need no further agreement.
        for (size_t i = w; i < tests.size(); i += 2) {
          scheduler::WorkerTask task;
          task.name = tests[i].nodeid;
          task.max_attempts = tests[i].max_runs.value_or(1);
          // The next test of the same worker, two positions on, not the next in the list. The last
          // test of each worker gets nullopt.
          std::optional<std::string> next = i + 2 < tests.size() ? std::optional(tests[i + 2].nodeid) : std::nullopt;
          run::TestRunOutput out = worker->run_test(task, next, db::Span::create("test", task.name), [] {});
          write_frame(fd_, out.report);
        }
        worker->finish_batch();
        worker->close_worker();
      } catch (...) {
        // An exception must not leave the loop in the child, as it would unwind into the parent's
        // copied frames. The code 3 makes the parent count the worker as failed.
        code = 3;
      }
      ::_exit(code);
    }
    // Waiting starts after both workers have been forked, so they run side by side.
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A worker killed by a signal did not exit by itself and counts as failed too, without a
      // look at its exit code.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) workers_failed_ = true;
    }
  }
  int32_t get_exit_status(std::unique_ptr<run::testing::TestSession>, std::optional<run::CovExportRequest>) override {
    ::close(fd_);
    // The master merely checks whether the vassal's exit code is zero, so a failed worker turns
    // into status 1 there.
    return workers_failed_ ? 2 : 0;
  }
  void set_load_config(run::LoadConfig) override {}

 private:
  std::shared_ptr<run::SessionHooks> hooks_;
  int fd_;
  run::testing::CollectedTestsResult collected_;
  bool workers_failed_ = false;
};

// One frame of the vassal's pipe; none at its end.
std::optional<std::vector<uint8_t>> read_frame(int fd) {
  // Reads exactly n bytes, as a pipe may deliver them in pieces. The end of the pipe and a read
  // error both give false, so a frame that breaks off halfway is dropped like the end.
  auto read_all = [fd](uint8_t* p, size_t n) {
    for (size_t off = 0; off < n;) {
      ssize_t r = ::read(fd, p + off, n - off);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  };
  uint32_t n = 0;
  if (!read_all(reinterpret_cast<uint8_t*>(&n), 4)) return std::nullopt;
  // A length of 0 gives an empty body without another read. That is a frame and not the end of the
  // pipe, which is why the callers test for empty before they look at the first byte.
  std::vector<uint8_t> body(n);
  if (!read_all(body.data(), n)) return std::nullopt;
  return body;
}

// Reports whose first byte is 'F' count as failures; the vassal's first frame is its
// collection outcome.
class MiniMaster final : public StandInMaster {
 public:
  MiniMaster(std::shared_ptr<run::IForker> forker, std::shared_ptr<run::SessionHooks> hooks)
      : forker_(std::move(forker)), hooks_(std::move(hooks)) {}
  run::SessionType type() const override { return run::SessionType::MasterSession; }
  void load() override { ScriptedSession::note("load"); }
  std::unique_ptr<run::testing::TestSession> finish_load(std::unique_ptr<run::testing::TestSession> self) override {
    // The pipe has to exist before the fork, so that both processes inherit its two ends.
    int p[2];
    if (::pipe(p) != 0) throw io_error_from_errno(errno, "pipe");
    vassal_ = forker_->fork("vassal", std::nullopt, "vassal", std::nullopt, std::nullopt, false);
    // finish_load returns in two processes. The child answers with a MiniVassal and its copy of
    // the master is destroyed with self; the parent carries on below and returns itself.
    if (vassal_ == 0) {
      ::close(p[0]);
      return std::make_unique<MiniVassal>(hooks_, p[1]);
    }
    ::close(p[1]);
    // The parent has just closed its write end. If it kept it, read_frame would wait forever in
    // run, because a pipe ends when its last writer is closed.
    fd_ = p[0];
    // Started after the fork, so the vassal's process does not carry the master's hooks.
    master_hooks_ = hooks_->start_master();
    return self;
  }
  // Collecting is the vassal's part. These three calls throw on the master, so a caller that mixes
  // up the two roles is noticed at once.
  void finish_collect(run::testing::CollectedTestsResult) override { throw InternalError("finish_collect on master"); }
  Types::LoadPlan get_load_plan() override { throw InternalError("get_load_plan on master"); }
  run::WorkerRange get_worker_range() override { throw InternalError("get_worker_range on master"); }
  // The reports go out once, as the engine's master hands them out.
  VassalCollect wait_for_vassal() override {
    // Later calls repeat the count without touching the pipe, where the next frame would already
    // be a test report.
    if (collect_) return VassalCollect{collect_->count, std::nullopt, 0};
    std::optional<std::vector<uint8_t>> frame = read_frame(fd_);
    // The vassal ended before its first frame, or sent one without a letter, so the outcome of the
    // collection is unknown.
    if (!frame || frame->empty()) throw Error("Own vassal disconnected before tests collected");
    VassalCollect c;
    if ((*frame)[0] == 'C') {
      // The digits after the letter are the count: "C12" gives 12.
      c.count = std::stoull(std::string(frame->begin() + 1, frame->end()));
    } else {
      c.failed_reports = std::vector<uint8_t>(frame->begin() + 1, frame->end());
      // A failed collection makes the exit status 1, even when the vassal itself exits with 0.
      failed_ = true;
    }
    // Stored without the reports, so the first caller alone receives them.
    collect_ = VassalCollect{c.count, std::nullopt, 0};
    return c;
  }
  void run() override {
    // The first frame has to be taken off the pipe even if nobody asked for it; otherwise the loop
    // below would hand the collection outcome to the hooks as a test report.
    if (!collect_) wait_for_vassal();
    // Ends when the vassal and both workers have closed their write ends, so the loop also waits
    // for the run to finish.
    while (std::optional<std::vector<uint8_t>> report = read_frame(fd_)) {
      if (!report->empty() && (*report)[0] == 'F') failed_ = true;
      const db::Span span = db::Span::create("test", "");
      // A failing report is handed on like the others; its first byte just sets the exit status in
      // addition.
      master_hooks_->handle_finished(run::FinishedTest{*report, span, false});
    }
  }
  int32_t get_exit_status(std::unique_ptr<run::testing::TestSession>, std::optional<run::CovExportRequest>) override {
    int status = 0;
    // Without a fork the status stays 0, which reads as a clean exit, so the result then depends
    // on failed_ alone.
    if (vassal_ > 0) ::waitpid(vassal_, &status, 0);
    if (fd_ >= 0) ::close(fd_);
    bool vassal_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The conditional applies to the whole condition: a failed test, a failed collection or a bad
    // vassal each give 1.
    return failed_ || !vassal_ok ? 1 : 0;
  }
  void set_load_config(run::LoadConfig c) override {
    std::string paths;
    // Each path brings its own leading space, so the note has no stray space at its end when there
    // are none: "set_load_config 'p' true a.py b.py" against "set_load_config 'p' true".
    for (const auto& p : c.autoload_paths) paths += " " + p.rel_path.string();
    ScriptedSession::note(fmt::format("set_load_config '{}' {}{}", c.profile, c.incremental_line_coverage, paths));
  }

 private:
  std::shared_ptr<run::IForker> forker_;
  std::shared_ptr<run::SessionHooks> hooks_;
  std::shared_ptr<run::MasterHooks> master_hooks_;
  // -1 means that no vassal was forked yet. In the parent it becomes the process id that
  // get_exit_status waits for.
  pid_t vassal_ = -1;
  int fd_ = -1;
  bool failed_ = false;
  std::optional<VassalCollect> collect_;
};

// scripted_session(session_hooks): a session object over the small master, as construction
// leaves it (hooks and forker with the live session in their slots).
PyObject* scripted_session(PyObject*, PyObject* session_hooks) {
  return py_entry([&]() -> PyObject* {
    auto state = std::make_unique<TestSessionState<Types>>();
    state->hooks = std::make_shared<J4SessionHooks>(OwnedRef::borrow(session_hooks));
    state->forker = std::make_shared<ForkerJ4>();
    state->core = std::make_unique<TestSessionCore<Types>>(std::make_unique<MiniMaster>(state->forker, state->hooks),
                                                           std::nullopt, [] { return std::nullopt; });
    // The master shares these two objects with the state, so the recorder set here also serves the
    // forks and callbacks it makes later.
    state->hooks->slot().set(&spans());
    state->forker->slot().set(&spans());
    // Writes an event instead of releasing anything, so a test can see whether and when the
    // session class calls it.
    state->release_python_refs = [] { ScriptedSession::note("release_python_refs"); };
    state->profile = "nightly";
    state->parallel.node_count = 2;
    state->parallel.workers_per_node = 3;
    PyTypeObject* tp = TestSessionClass<Types>::type("ScriptedTestSession");
    if (tp == nullptr) throw PyErrAlreadySet();
    return TestSessionClass<Types>::wrap(tp, std::move(state)).release();
  });
}

// constructed_session(early_config, session_hooks): the whole construction over the scripted
// master (the engine build builds the engine's Python session from the prepared context).
PyObject* constructed_session(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject *early_config = nullptr, *session_hooks = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &early_config, &session_hooks)) throw PyErrAlreadySet();
    // Takes the place of the engine build inside construct_test_session: the construction passes
    // its own forker and hooks, and gets back the small master together with a real Python session
    // over the prepared context.
    EngineBuildFn<Types> build = [](PreparedConstruction& p, std::shared_ptr<run::IForker> forker,
                                    std::shared_ptr<run::SessionHooks> hooks) {
      // The engine build would configure the tracer, so the replacement has to do it as well, from
      // the prepared configuration.
      tracer::Tracer::instance().set_config(p.ctx->config->run.tracer, true);
      return EngineBuilt<Types>{std::make_unique<MiniMaster>(std::move(forker), std::move(hooks)),
                                build_py_session(p.ctx, &run::GlobalCoverage::instance())};
    };
    PyTypeObject* tp = TestSessionClass<Types>::type("ScriptedTestSession");
    if (tp == nullptr) throw PyErrAlreadySet();
    return construct_test_session<Types>(tp, early_config, session_hooks, build, [] { return std::nullopt; })
        .release();
  });
}

// select_scope(session) -> (test selectors, ignored paths, mirror pytest's insert): what preload
// handed the engine Python session.
PyObject* select_scope(PyObject*, PyObject* obj) {
  return py_entry([&]() -> PyObject* {
    // The guard stays until the result is built, because scope refers to data inside the locked
    // session.
    py_source::PySessionLock::Guard g = session_of(obj).lock();
    const py_source::SelectScope& scope = g->select_scope;
    std::vector<std::string> ignored;
    for (const auto& p : scope.ignored_paths) ignored.push_back(p.string());
    // "N" takes over the references that release gave up, so both lists end up owned by the tuple
    // alone.
    return Py_BuildValue("(NNO)", str_list(scope.test_selectors).release(), str_list(ignored).release(),
                         scope.insert_test_dirs ? Py_True : Py_False);
  });
}

// import_dirs(session) -> the import directories of the module environment, as displayed.
PyObject* import_dirs(PyObject*, PyObject* obj) {
  return py_entry([&]() -> PyObject* {
    py_source::PySessionLock::Guard g = session_of(obj).lock();
    std::vector<std::string> dirs;
    const pgraph::ModuleEnv& env = *g->live->root_env;
    // The text of each directory is stored in the vector while the lock is held, and the list is
    // built from these strings.
    for (size_t i = 0; i < env.import_path.len(); ++i) dirs.push_back((**env.import_path.get(i)).display());
    return str_list(dirs).release();
  });
}

// clear_events(): empties the scripted sessions' event list.
PyObject* clear_events(PyObject*, PyObject*) {
  // The mutex is needed because a session on another thread may be adding a note at the same
  // moment.
  std::lock_guard lock(ScriptedSession::mu);
  ScriptedSession::events.clear();
  Py_RETURN_NONE;
}

// The flag must fit the way a function reads its second parameter: METH_O passes the one argument
// itself, METH_VARARGS a tuple for PyArg_ParseTuple. Python keeps pointers into this table, so it
// has to last as long as the module, and the row of nulls marks its end.
PyMethodDef kSessionMethods[] = {
    {"select_scope", select_scope, METH_O, nullptr},
    {"import_dirs", import_dirs, METH_O, nullptr},
    {"clear_events", clear_events, METH_NOARGS, nullptr},
    {"opts_early", opts_early, METH_O, nullptr},
    {"opts_session", opts_session, METH_O, nullptr},
    {"check_args", check_args, METH_VARARGS, nullptr},
    {"apply_opts", apply_opts, METH_VARARGS, nullptr},
    {"prepare", prepare, METH_O, nullptr},
    {"install_live", install_live, METH_O, nullptr},
    {"builder_from", builder_from, METH_O, nullptr},
    {"constructed_session", constructed_session, METH_VARARGS, nullptr},
    {"collected_test", collected_test, METH_O, nullptr},
    {"collect_case", collect_case, METH_VARARGS, nullptr},
    {"role_load", role_load, METH_VARARGS, nullptr},
    {"start", start, METH_O, nullptr},
    {"load_config", load_config, METH_VARARGS, nullptr},
    {"spans_journal", spans_journal, METH_NOARGS, nullptr},
    {"spans_clear", spans_clear, METH_NOARGS, nullptr},
    {"hooks_master", hooks_master, METH_VARARGS, nullptr},
    {"hooks_vassal", hooks_vassal, METH_VARARGS, nullptr},
    {"set_prctl_delay", set_prctl_delay, METH_O, nullptr},
    {"forker_fork", forker_fork, METH_VARARGS, nullptr},
    {"forker_run_in_thread", forker_run_in_thread, METH_VARARGS, nullptr},
    {"make_thread_func", make_thread_func, METH_O, nullptr},
    {"slot_new", slot_new, METH_O, nullptr},
    {"slot_load", slot_load, METH_NOARGS, nullptr},
    {"slot_run", slot_run, METH_NOARGS, nullptr},
    {"slot_worker_nums", slot_worker_nums, METH_NOARGS, nullptr},
    {"slot_set_load_config", slot_set_load_config, METH_O, nullptr},
    {"slot_finish_load", slot_finish_load, METH_O, nullptr},
    {"slot_exit_status", slot_exit_status, METH_NOARGS, nullptr},
    {"slot_events", slot_events, METH_NOARGS, nullptr},
    {"scripted_session", scripted_session, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Gives 0 on success and -1 with a Python error set, so the module's setup has to check the
// result.
int add_session_test_functions(PyObject* module) { return PyModule_AddFunctions(module, kSessionMethods); }

}  // namespace vorn::j4
