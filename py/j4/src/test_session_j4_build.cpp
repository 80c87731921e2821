/*
 * Turns the plugin's options and the process state into the input of an engine session, and
 * supplies the Python type through which pytest constructs one. prepare_construction creates the
 * context and writes the options into its still unshared config; session_builder_from then moves
 * that config into the builder, so it comes second and works once per prepared context.
 * install_live_session fills the slots through which the hooks and the forker open and finish
 * spans; both get the same process-wide object.
 */
#include "j4/test_session_j4_build.h"

#include <csignal>
#include <mutex>

#include "api/db/ch_client.h"
#include "api/job_lookup.h"
#include "base/error.h"
#include "db/job_status.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/coverage_session.h"
#include "j4/probe_j4.h"
#include "j4/span_j4.h"
#include "j4/test_session_j4_engine.h"
#include "run/global_coverage.h"
#include "run/master.h"
#include "tracer/runtime_debug.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::j4 {

namespace {

// Packs the three option states into one byte: false is 0, true is 1, and an absent option is
// kFlagUnset. The `opt` lambda in session_builder_from reverses this, so the two must change
// together.
uint8_t flag(std::optional<bool> v) { return v ? static_cast<uint8_t>(*v) : kFlagUnset; }

// Holds no state: each call looks up the coverage session afresh, which lets one instance serve
// every slot.
class SessionSpans final : public LiveSpans {
 public:
  OwnedRef start_span_impl(db::Span row, std::optional<std::string> slug) override {
    return j4::start_span_impl(require_coverage_session(), std::move(row), std::move(slug));
  }
  std::optional<db::Span> finish_span_impl(PyObject* span, uint8_t result, std::optional<db::StrMap> attribs,
                                           std::optional<std::string> error) override {
    // The error goes on through the span's own Python method while the span is still open. If
    // building the text or the call fails, the Python error propagates and the span is not
    // finished here.
    if (error) {
      OwnedRef text = OwnedRef::steal(
          check_py(PyUnicode_FromStringAndSize(error->data(), static_cast<Py_ssize_t>(error->size()))));
      OwnedRef done = OwnedRef::steal(check_py(PyObject_CallMethod(span, "set_error", "O", text.get())));
    }
    std::optional<tracer::SpanFrame> frame =
        j4::finish_span_impl(require_coverage_session(), span, result, attribs.value_or(db::StrMap{}));
    if (!frame) return std::nullopt;
    return std::move(frame->span);
  }
};

}  // namespace

OptionSeams default_option_seams() {
  OptionSeams s;
  s.discovery_client = [](const env::RoleConfig& role) -> std::function<Uuid(const std::string&)> {
    // Created when the seam is called, not at lookup, so a connection set-up failure surfaces
    // apart from a failed job lookup. The shared_ptr keeps the client alive inside the returned
    // function, which std::function requires to be copyable.
    auto client = std::make_shared<api::ChClientSync>(api::ChClientSync::create(role));
    return [client](const std::string& name) { return api::ApiContext(client->inner()).get_job(name).id; };
  };
  return s;
}

EngineBuildSettings apply_session_options(SessionCtx& ctx, SessionOptions o, const OptionSeams& seams) {
  // The config is edited in place below, so this context must be its sole owner; another holder
  // would see settings change under it. A null config, as left by session_builder_from, is refused
  // too.
  if (!ctx.config || ctx.config.use_count() != 1) throw InternalError("session config already shared");
  live::SessionConfig& c = *ctx.config;
  EngineBuildSettings out;
  c.role.env.use_web_tunnel = o.web_tunnel;
  c.canary = o.canary;
  out.profile = o.profile ? *o.profile : ctx.ci.profile;
  // An explicit choice wins at any console level. Without one, vorn_debug's level 10 is below 11
  // and turns capture off, while at 11 or above the config's existing value stands.
  if (o.capture) {
    c.run.tracer.capture_console = *o.capture;
  } else if (c.run.tracer.console_level < 11) {
    c.run.tracer.capture_console = false;  // trace or debug output goes straight to the terminal
  }
  c.run.discover_deps = o.discover_deps;
  if (o.apply_discovery) {
    std::function<Uuid(const std::string&)> lookup;
    // Two separate try blocks let the message tell a client that could not be made from a name
    // that could not be resolved; only the second names the requested discovery.
    try {
      lookup = seams.discovery_client(c.role);
    } catch (const Error& e) {
      raise_py(PyExc_RuntimeError, "--vorn-apply-discovery: " + e.chain());
    }
    try {
      c.run.apply_discovery = lookup(*o.apply_discovery);
    } catch (const Error& e) {
      raise_py(PyExc_RuntimeError, "--vorn-apply-discovery " + *o.apply_discovery + ": " + e.chain());
    }
  }
  c.run.keep_modules = o.keep_modules;
  c.run.disable_sensors = o.disable_sensors;
  out.threaded_workers = o.threaded_workers;
  try {
    out.parallel = seams.parallel(o.workers);
  } catch (const Error& e) {
    raise_py(PyExc_RuntimeError, "Parallel init error: " + e.chain());
  }
  out.no_baseline = o.no_baseline;
  // The option only asks for stealing; without it the project's setting stands.
  if (o.stealing) ctx.run_flag_overrides[1] = 1;
  out.baseline = std::move(o.baseline);
  out.rerun_unhealthy = o.rerun_unhealthy;
  c.run.max_worker_mem_mb = o.max_worker_mem_mb;
  c.run.coverage_stats = o.coverage_stats;
  // Slots of the override array: 0 is skip_redundant, 1 work stealing, 2 incremental line
  // coverage. session_builder_from reads them by the same indices.
  ctx.run_flag_overrides[0] = flag(o.skip_redundant);
  ctx.run_flag_overrides[2] = flag(o.incremental_line_coverage);
  out.cov_export = std::move(o.cov_export);
  return out;
}

PreparedConstruction prepare_construction(const ConstructionStart& start, const OptionSeams& seams) {
  PreparedConstruction p;
  p.ctx = std::make_shared<SessionCtx>(create_session_ctx(start.early.console_level, start.root, start.role));
  // The thread tracer belongs to the process, so later constructions skip the installation. Should
  // it throw, call_once leaves the flag unset and the next construction tries again.
  static std::once_flag thread_tracer;
  std::call_once(thread_tracer, [] { tracer::install_thread_tracer(); });
  p.ctx->crash_handler->register_signals({SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTERM, SIGINT});
  p.ctx->py_config.save(*p.ctx->workspace);  // logs its own failures
  p.settings = apply_session_options(*p.ctx, read_session_options(start.ns.get()), seams);
  install_python_traceback_collector();
  return p;
}

LiveSpans& session_spans() {
  // LiveSlot stores a bare pointer, so the object needs static lifetime to outlast the slots set
  // to it.
  static SessionSpans spans;
  return spans;
}

run::SessionBuilder session_builder_from(PreparedConstruction& prepared) {
  SessionCtx& ctx = *prepared.ctx;
  auto opt = [](uint8_t v) { return v == kFlagUnset ? std::nullopt : std::optional<bool>(v != 0); };
  // A copy, so the import directories added next do not end up in the context's own py_config.
  py_source::PySessionConfig cfg = ctx.py_config;
  cfg.venv.last_import_dirs = ctx.import_dirs;
  // Takes ctx.config away and leaves it null, while the workspace is passed as a bare pointer that
  // the context must keep valid.
  run::SessionBuilder bundle{
      py_source::PySessionContext{
          live::SessionContext{"", {}, std::move(ctx.config), false, false, &run::GlobalCoverage::instance()},
          std::move(cfg), ctx.loader, ctx.workspace.get()},
      ctx.crash_handler,
      run::CliOverrides{},
      prepared.settings.parallel,
      ctx.ci,
      prepared.settings.profile,
  };
  bundle.overrides.skip_redundant = opt(ctx.run_flag_overrides[0]);
  bundle.overrides.work_stealing = opt(ctx.run_flag_overrides[1]);
  bundle.overrides.incremental_line_coverage = opt(ctx.run_flag_overrides[2]);
  return bundle;
}

namespace {

PyObject* test_session_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    static const char* names[] = {"early_config", "session_hooks", nullptr};
    PyObject *early_config = nullptr, *session_hooks = nullptr;
    // "|$" makes both arguments keyword-only but optional to the parser, so absence is checked by
    // hand below. With both missing, early_config is the one reported.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:TestSessionJ4", const_cast<char**>(names), &early_config,
                                     &session_hooks))
      throw PyErrAlreadySet();
    if (early_config == nullptr || session_hooks == nullptr) {
      PyErr_Format(PyExc_TypeError, "TestSessionJ4() missing required keyword argument: '%s'",
                   early_config == nullptr ? "early_config" : "session_hooks");
      throw PyErrAlreadySet();
    }
    return construct_test_session<run::SessionTypes>(tp, early_config, session_hooks, build_engine_session,
                                                     collection_stats_report)
        .release();
  });
}

}  // namespace

PyTypeObject* test_session_j4_type() {
  return TestSessionClass<run::SessionTypes>::constructible_type(
      "TestSessionJ4", test_session_new, "TestSessionJ4(*, early_config, session_hooks)\n--\n\n");
}

std::shared_ptr<SessionJ4> install_live_session(std::shared_ptr<py_source::PySessionLock> py_session, LiveSlot& hooks_slot,
                                                LiveSlot& forker_slot) {
  // Creation comes before the slots are set: if it throws, they are left as they were, and an
  // empty slot still answers with its internal error rather than offering spans without a session.
  std::shared_ptr<SessionJ4> live = SessionJ4::create(std::move(py_session));
  hooks_slot.set(&session_spans());
  forker_slot.set(&session_spans());
  run::GlobalCoverage& board = run::GlobalCoverage::instance();
  board.install_process_coverage(nullptr, false, true, switch_probe);
  tracer::Tracer::instance().start_pty_logger();
  return live;
}

}  // namespace vorn::j4
