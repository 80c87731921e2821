#include "tracer/logger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/hex.h"
#include "tracer/bounded_lock.h"
#include "tracer/console.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::tracer {

namespace {

// Set while the fatal hook runs on this thread: its event must not wait for ever on a
// context lock the failing code may hold.
thread_local bool t_in_panic = false;
// Set on threads that must not hang on such a lock either.
thread_local bool t_bounded_wait = false;

class TracerSink final : public log::Sink {
 public:
  void write(const log::Record& r) override { Logger::handle_event(r); }
};

}  // namespace

// --- LogExtractor ---

void LogExtractor::record_debug(std::string_view name, std::string value) {
  for (auto& [k, v] : attribs) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  attribs.emplace_back(std::string(name), std::move(value));
}

void LogExtractor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") {
    message = debug_str(value);
  } else {
    record_debug(name, debug_str(value));
  }
}

void LogExtractor::record_bool(std::string_view name, bool value) { record_debug(name, value ? "true" : "false"); }
void LogExtractor::record_i64(std::string_view name, int64_t value) { record_debug(name, fmt::format("{}", value)); }
void LogExtractor::record_u64(std::string_view name, uint64_t value) { record_debug(name, fmt::format("{}", value)); }

void LogExtractor::record_f64(std::string_view name, double value) {
  std::string text = fmt::format("{}", value);
  // The shortest exact form, with a fraction even when whole ("1.0"), as a float reads.
  if (std::isfinite(value) && text.find_first_of(".en") == std::string::npos) text += ".0";
  record_debug(name, std::move(text));
}

void LogExtractor::record_bytes(std::string_view name, std::span<const uint8_t> value) {
  record_debug(name, to_hex(value));
}

void LogExtractor::record(const log::Record& r) {
  message = r.message;
  for (const auto& f : r.fields) record_debug(f.key, f.value);
}

// --- Logger ---

void Logger::global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::set_sink(std::make_shared<TracerSink>());
    update_min_level(TracerConfig::create().console_level);
    ConsoleOutput::get_default();
  });
}

void Logger::update_min_level(uint8_t primary_console_level) {
  // Debug rows ship though unprinted; trace rows only when tracing was asked for.
  log::set_min_level(primary_console_level <= 5 ? log::Level::Trace : log::Level::Debug);
}

bool Logger::filtered_out(std::string_view target, uint8_t level) {
  // Our HTTP client's chatter passes at info and above only.
  return level < 20 && target.starts_with("env::http");
}

void Logger::handle_event(const log::Record& r) {
  const auto level = static_cast<uint8_t>(r.level);
  if (filtered_out(r.target, level)) return;
  Tracer* tracer = Tracer::current();
  if (tracer == nullptr) {
    // While the tracer is being created.
    std::string line = fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    write_stderr(line);
    return;
  }
  LogExtractor ex;
  ex.record(r);
  TraceContextRef ctx = current_trace_context();
  std::pair<db::Log, std::string> row;
  {
    TraceContext::Lock lock(ctx->mu, std::defer_lock);
    if (t_in_panic || t_bounded_wait) {
      if (!lock_within(lock, std::chrono::seconds(1))) {
        // The failing code holds the context: report without it.
        db::Log log_row;
        log_row.level = level;
        log_row.scope_name = std::string(r.target);
        log_row.msg = std::move(ex.message);
        log_row.attribs = std::move(ex.attribs);
        // The console level holds here too: a run's SIGTERM must not print a worker's debug line.
        if (level >= tracer->console_level()) print_log(log_row, "panic");
        tracer->sender().send_log(std::move(log_row));
        return;
      }
    } else {
      lock.lock();
    }
    row = ctx->create_log_impl(r.target, level, std::move(ex.message), std::move(ex.attribs));
  }
  if (level >= tracer->console_level()) print_log(row.first, row.second);
  if (level <= 5 && tracer->config()->console_level > 5) return;
  tracer->sender().send_log(std::move(row.first));
}

void Logger::bound_context_waits(bool on) { t_bounded_wait = on; }

void Logger::handle_log(const db::Log& row) {
  Tracer& tracer = Tracer::instance();
  if (row.level < tracer.console_level()) return;
  std::string name;
  {
    TraceContextRef ctx = current_trace_context();
    auto lock = ctx->lock();
    name = ctx->short_id;
  }
  print_log(row, name);
}

void Logger::print_log(const db::Log& row, std::string_view name) {
  Tracer* tracer = Tracer::current();
  const bool abs = tracer != nullptr && tracer->config()->logger_abs;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  ConsoleOutput::get_default().write_line(console_line(row, name, static_cast<int32_t>(row.thread_id), abs, now));
}

// --- panics ---

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  std::string out;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    std::string name = "<unknown>";
    std::string module;
    uintptr_t offset = 0;
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_fname) module = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      }
    }
    out += fmt::format("{:>4}: {}+{:#x}\n             at {} ({})\n", i, name, offset, module, frames[i]);
  }
  return out;
}

std::string panic_message(std::string_view description) {
  return fmt::format("vorn panic: {}\n{}", description, capture_backtrace());
}

void panic_hook(std::string_view description) {
  if (t_in_panic) return;  // a fatal error inside the report itself
  t_in_panic = true;
  log::error("tracer", "{}", panic_message(description));
  if (Tracer* t = Tracer::current()) t->sender().flush(std::chrono::seconds(5));
  t_in_panic = false;
}

}  // namespace vorn::tracer
