#include "j4/test_session_j4_build.h"

#include <csignal>
#include <mutex>

#include "api/db/ch_client.h"
#include "api/job_lookup.h"
#include "base/error.h"
#include "j4/bind/internal_error.h"
#include "tracer/runtime_debug.h"

namespace vorn::j4 {

namespace {

[[noreturn]] void runtime_error(const std::string& msg) {
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  throw PyErrAlreadySet();
}

uint8_t flag(std::optional<bool> v) { return v ? static_cast<uint8_t>(*v) : kFlagUnset; }

}  // namespace

OptionSeams default_option_seams() {
  OptionSeams s;
  s.discovery_client = [](const env::RoleConfig& role) -> std::function<Uuid(const std::string&)> {
    auto client = std::make_shared<api::ChClientSync>(api::ChClientSync::create(role));
    return [client](const std::string& name) { return api::ApiContext(client->inner()).get_job(name).id; };
  };
  return s;
}

EngineBuildSettings apply_session_options(SessionCtx& ctx, SessionOptions o, const OptionSeams& seams) {
  if (!ctx.config || ctx.config.use_count() != 1) throw InternalError("session config already shared");
  live::SessionConfig& c = *ctx.config;
  EngineBuildSettings out;
  c.role.env.use_web_tunnel = o.web_tunnel;
  c.canary = o.canary;
  out.profile = o.profile ? *o.profile : ctx.ci.profile;
  if (o.capture) {
    c.run.tracer.capture_console = *o.capture;
  } else if (c.run.tracer.console_level < 11) {
    c.run.tracer.capture_console = false;  // trace or debug output goes straight to the terminal
  }
  c.run.discover_deps = o.discover_deps;
  if (o.apply_discovery) {
    std::function<Uuid(const std::string&)> lookup;
    try {
      lookup = seams.discovery_client(c.role);
    } catch (const Error& e) {
      runtime_error("--vorn-apply-discovery: " + e.chain());
    }
    try {
      c.run.apply_discovery = lookup(*o.apply_discovery);
    } catch (const Error& e) {
      runtime_error("--vorn-apply-discovery " + *o.apply_discovery + ": " + e.chain());
    }
  }
  c.run.keep_modules = o.keep_modules;
  c.run.disable_sensors = o.disable_sensors;
  out.threaded_workers = o.threaded_workers;
  try {
    out.parallel = seams.parallel(o.workers);
  } catch (const Error& e) {
    runtime_error("Parallel init error: " + e.chain());
  }
  out.no_baseline = o.no_baseline;
  // The option only asks for stealing; without it the project's setting stands.
  if (o.stealing) ctx.run_flag_overrides[1] = 1;
  out.baseline = std::move(o.baseline);
  out.rerun_unhealthy = o.rerun_unhealthy;
  c.run.max_worker_mem_mb = o.max_worker_mem_mb;
  c.run.coverage_stats = o.coverage_stats;
  ctx.run_flag_overrides[0] = flag(o.skip_redundant);
  ctx.run_flag_overrides[2] = flag(o.incremental_line_coverage);
  out.cov_export = std::move(o.cov_export);
  return out;
}

PreparedConstruction prepare_construction(const ConstructionStart& start, const OptionSeams& seams) {
  PreparedConstruction p;
  p.ctx = std::make_shared<SessionCtx>(create_session_ctx(start.early.console_level, start.root, start.role));
  static std::once_flag thread_tracer;
  std::call_once(thread_tracer, [] { tracer::install_thread_tracer(); });
  p.ctx->crash_handler->register_signals({SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTERM, SIGINT});
  p.ctx->py_config.save(*p.ctx->workspace);  // logs its own failures
  p.settings = apply_session_options(*p.ctx, read_session_options(start.ns.get()), seams);
  install_python_traceback_collector();
  return p;
}

}  // namespace vorn::j4
