// Application sessions and early initialisation in _j4_test: the coverage fixture's session
// drives Dag and EarlyInit of this copy of the module, and a master stand-in on a real direct
// hub answers application hellos and merges each connection's coverage into the fixture's
// program graph (one syncer per connection, as the master does).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/msg_codec.h"
#include "base/uuid.h"
#include "graph_serde/core/graph_serde.h"
#include "hub/direct/direct_socket.h"
#include "j4/app_session_j4.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/coverage_session.h"
#include "j4/init_j4.h"
#include "j4/j4_loader.h"
#include "live/coverage_syncer.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/pgraph.h"
#include "py_source/py_session.h"
#include "run/app_messages.h"
#include "run/global_coverage.h"
#include "run/task_context.h"
#include "scheduler/parallel.h"
#include "tracer/otel.h"

namespace vorn::j4 {
namespace {

using namespace std::chrono_literals;

// ---- naming and status texts ----

// app_name(raw) -> the application name of a raw name.
PyObject* app_name(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    // The UTF-8 buffer belongs to the str object and is not freed here; a non-str argument gives
    // null with the Python error already set, hence PyErrAlreadySet.
    const char* raw = PyUnicode_AsUTF8(arg);
    if (raw == nullptr) throw PyErrAlreadySet();
    return str_lossy(app_name_from_raw(raw)).release();
  });
}

// script_name(path) -> the raw name of a script.
PyObject* script_name(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    const char* p = PyUnicode_AsUTF8(arg);
    if (p == nullptr) throw PyErrAlreadySet();
    return str_lossy(script_raw_name(p)).release();
  });
}

// ---- early initialisation over the coverage fixture ----

PyObject* early_dag(PyObject*, PyObject*) {
  // release() gives up the owned reference, so the Python caller becomes the owner of the new
  // object; the other entry points that build an object return it the same way.
  return py_entry([]() -> PyObject* { return new_dag().release(); });
}

// early_start(dag, workers) -> EarlyInit, one slot per worker number.
PyObject* early_start(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* dag;
    PyObject* workers;
    if (!PyArg_ParseTuple(args, "OO", &dag, &workers)) throw PyErrAlreadySet();
    // dag and workers are borrowed from args, but PySequence_Fast returns a new reference, so seq
    // owns it; the items read from it below are borrowed again.
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(workers, "workers")));
    std::vector<std::shared_ptr<run::TaskContext>> tasks;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      const long n = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq.get(), i));
      // -1 is both a legal number and PyLong_AsLong's error value, so only a pending Python error
      // makes it a failure.
      if (n == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
      // Contexts follow the order of the list, and only number 0 gets the true flag: workers [0,
      // 2] gives two contexts, with true and then false.
      tasks.push_back(run::TaskContext::create(static_cast<int32_t>(n), n == 0, std::nullopt, {}, 0));
    }
    return start_early_init(dag, tasks).release();
  });
}

// The units ("module:line") and the number of probe hits of a span of the fixture's graph.
OwnedRef span_summary(live::Session& live, const char* typ, const char* name) {
  // The caller must already hold the session lock, as graph_span does. The coverage lock comes
  // second here, in graph_spans and in Master::receive; keep that order, since taking the two in
  // opposite orders on different threads can deadlock.
  pgraph::CoverageSpan* span = live.pgraph.get_span(typ, live.arena().intern_str(name), 32);
  std::unique_lock cov = run::GlobalCoverage::instance().lock_coverage();
  OwnedRef units = OwnedRef::steal(check_py(PyList_New(0)));
  for (pgraph::CodeUnit* u : span->collector.units) {
    const std::string s = fmt::format("{}:{}", u->module->inner->name, u->start_line);
    check_py(PyList_Append(units.get(), str_lossy(s).get()));
  }
  // Sorting gives tests a stable order whatever the order of collection. It compares text, not
  // numbers, so "m:10" comes before "m:9".
  check_py(PyList_Sort(units.get()));
  size_t hits = 0;
  // Hits are kept as one list per module, and the result is the sum of their lengths: lists of 3
  // and 1 give 4.
  for (const auto& [module, list] : span->collector.probe_hits_by_mod) hits += list.size();
  // "O" takes its own reference to the list, so units still drops the one it holds; "n" reads a
  // Py_ssize_t, which is why the size_t is cast.
  return OwnedRef::steal(check_py(Py_BuildValue("(On)", units.get(), static_cast<Py_ssize_t>(hits))));
}

// graph_span(typ, name) -> (units, hits) of that span in the fixture's graph.
PyObject* graph_span(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* typ;
    const char* name;
    if (!PyArg_ParseTuple(args, "ss", &typ, &name)) throw PyErrAlreadySet();
    py_source::PySessionLock::Guard g = lock_py_session(require_coverage_session().py_session());
    return span_summary(g->session(), typ, name).release();
  });
}

// graph_spans() -> ["typ:name units hits"] of every named span of the fixture's graph.
PyObject* graph_spans(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    py_source::PySessionLock::Guard g = lock_py_session(require_coverage_session().py_session());
    std::unique_lock cov = run::GlobalCoverage::instance().lock_coverage();
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    // next() returns null at the end, which stops the loop. Entries come out in the table's own
    // order, unsorted, unlike the units in span_summary.
    for (auto it = g->session().pgraph.core.spans.iter().iter(); auto* entry = it.next();) {
      const pgraph::CoverageSpan& s = *entry->value;
      size_t hits = 0;
      for (const auto& [module, l] : s.collector.probe_hits_by_mod) hits += l.size();
      const std::string d = fmt::format("{} {} {}", s.display(), s.collector.units.size(), hits);
      check_py(PyList_Append(list.get(), str_lossy(d).get()));
    }
    return list.release();
  });
}

// graph_roundtrip() -> the byte size of the fixture's graph, encoded once and decoded once
// (the early-init child's and its parent's share of the work, without the fork).
PyObject* graph_roundtrip(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    // Lives outside the block so that the size survives it: PyLong_FromSize_t needs the
    // interpreter lock, which is back only once GilRelease has been destroyed.
    size_t n = 0;
    {
      py_source::PySessionLock::Guard g = lock_py_session(require_coverage_session().py_session());
      // From here to the end of the block no Python API may be called. The session guard was taken
      // earlier and so is released later, which keeps the graph locked during the whole encoding
      // and decoding.
      GilRelease release;
      graph_serde::SerializeSession ser;
      const std::vector<uint8_t> bytes = graph_serde::to_bytes(g->session().pgraph.core, ser);
      graph_serde::DeserializeSession des(graph_serde::StableAlloc::create(),
                                          graph_serde::DeserializeSession::Unowned::kDestroy);
      // The decoded graph is thrown away, as only decoding it matters here. It is declared after
      // des and is therefore destroyed before it.
      pgraph::CorePGraph back = graph_serde::from_bytes<pgraph::CorePGraph>(des, bytes);
      n = bytes.size();
    }
    return PyLong_FromSize_t(n);
  });
}

// graph_root() -> the fixture project's directory.
PyObject* graph_root(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    py_source::PySessionLock::Guard g = lock_py_session(require_coverage_session().py_session());
    // Takes the last project of the workspace, so the workspace must have at least one; back() on
    // an empty vector is undefined.
    return str_lossy(g->workspace().projects.back()->dir.native()).release();
  });
}

PyObject* wait_status(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    int pid, status;
    // Both values must fit a C int; "i" raises OverflowError for anything larger.
    if (!PyArg_ParseTuple(args, "ii", &pid, &status)) throw PyErrAlreadySet();
    return str_lossy(wait_status_text(pid, status)).release();
  });
}

// ---- the master stand-in ----

class Master {
 public:
  Master() {
    // listen_loopback() also sets port_, and hub_ must exist before the thread starts, because
    // loop() uses it at once.
    hub_ = std::make_unique<hub::DirectSocketHub>(listen_loopback());
    thread_ = std::thread([this] { loop(); });
  }
  ~Master() {
    // The flag has to be set before the join: loop() tests it between polls and would otherwise
    // never return.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "direct:127.0.0.1:" + std::to_string(port_); }

  // What arrived, in order: "hello", "baseline", "delta", "fat", "empty", "gone", "error: ...".
  std::vector<std::string> events() {
    // Returns a copy, so the caller can walk it while the thread goes on appending.
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (without the interpreter lock) until `n` events of `kind` arrived; false after 30 s.
  bool wait_for(const std::string& kind, size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] {
      // Counts over the whole history, not from the time of the call: after two "delta" events,
      // waiting for one more needs n = 3. The match is exact, so "error" does not find "error:
      // ...". With n = 0 it returns true at once.
      size_t seen = 0;
      for (const std::string& e : events_) seen += e == kind;
      return seen >= n;
    });
  }

 private:
  // A listening socket on 127.0.0.1 with a free port.
  int listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 50) != 0)
      throw InternalError("cannot listen on 127.0.0.1");
    // Reads back the address actually bound, since the chosen port is not known before bind.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The port arrives in network byte order: the bytes 0x1F 0x90 become 8080.
    port_ = ntohs(a.sin_port);
    return fd;
  }

  void note(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    // Wakes all waiters, because several Python threads may wait for different kinds and each has
    // to recount.
    cv_.notify_all();
  }

  void loop() {
    while (!stop_) {
      for (hub::PollEvent& ev : hub_->poll(20ms, {})) handle(ev);
    }
  }

  void handle(hub::PollEvent& ev) {
    // A hello carries its connection key inside ev.hello, other events in ev.key; the printed form
    // is what indexes syncers_, so both must give the same text for one connection.
    const std::string key = ev.kind == hub::PollEvent::Kind::Hello ? ev.hello.key.pretty() : ev.key.pretty();
    switch (ev.kind) {
      case hub::PollEvent::Kind::Hello: {
        run::AppHelloReply reply;
        reply.job_id = Uuid::new_v4();
        reply.parallel_config = scheduler::ParallelConfig{};
        reply.load_config.profile = "master-profile";
        // Replying before the syncer exists is fine: messages are handled on this same thread, so
        // none can reach receive() until this case has finished.
        hub_->send(ev.hello.key, ev.hello.process_uuid, encode_msg(reply));
        {
          py_source::PySessionLock::Guard g = lock_py_session(require_coverage_session().py_session());
          syncers_[key] = live::CoverageSyncer::create(key, *g);
        }
        // Noted last, so whoever waits for "hello" knows that the reply was handed to the hub and
        // the syncer is stored.
        note("hello");
        break;
      }
      case hub::PollEvent::Kind::Message: {
        try {
          note(receive(key, ev.data));
        } catch (const std::exception& e) {
          note(std::string("error: ") + e.what());
        }
        break;
      }
      case hub::PollEvent::Kind::Disconnected:
        // The syncer stays in the map, and what it merged stays in the graph.
        note("gone");
        break;
      default:
        break;
    }
  }

  std::string receive(const std::string& key, const hub::Bytes& bytes) {
    run::App2MasterMsg msg = run::decode_app2master(bytes.span());
    // std::get throws if the message is not application coverage, and at() below throws if the key
    // never said hello; handle() records both as "error: ..." events.
    run::CoverageMsg& cov = std::get<run::AppCoverage>(msg).coverage;
    live::CoverageSyncer& s = *syncers_.at(key);
    py_source::PySessionLock::Guard g = lock_py_session(require_coverage_session().py_session());
    auto lock = run::GlobalCoverage::instance().lock_coverage();
    if (auto* first = std::get_if<run::cov::BaselineAndDelta>(&cov)) {
      // The baseline graph goes in first, then the delta sent along with it; later messages bring
      // only deltas.
      s.sync_baseline(first->graph);
      s.sync_delta_buf(first->delta);
      return "baseline";
    }
    if (auto* later = std::get_if<run::cov::Delta>(&cov)) {
      s.sync_delta_buf(later->delta);
      return "delta";
    }
    if (auto* fat = std::get_if<run::cov::FatCollector>(&cov)) {
      // Decoded by this connection's own syncer, then added through the same one.
      s.add_fat_collector(s.decode_fat_collector(fat->collector));
      return "fat";
    }
    return "empty";
  }

  uint16_t port_ = 0;
  std::unique_ptr<hub::DirectSocketHub> hub_;
  // Touched only by the hub thread, so mu_ does not cover it; mu_ guards events_ alone.
  std::map<std::string, std::unique_ptr<live::CoverageSyncer>> syncers_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::thread thread_;
};

Master* g_master = nullptr;  // never freed: its thread runs until the process ends

Master& master() {
  if (g_master == nullptr) throw InternalError("master_start() first");
  return *g_master;
}

// master_start() -> the master's address (cov_install() first).
PyObject* master_start(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    (void)require_coverage_session();
    // Later calls reuse the running master and return the same address. The coverage session is
    // required first because the thread looks it up on every hello and message.
    if (g_master == nullptr) g_master = new Master();
    return str_lossy(g_master->address()).release();
  });
}

PyObject* master_events(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    for (const std::string& e : master().events()) check_py(PyList_Append(list.get(), str_lossy(e).get()));
    return list.release();
  });
}

// master_wait(kind, n) -> whether n events of that kind arrived within 30 s.
PyObject* master_wait(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* kind;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "sn", &kind, &n)) throw PyErrAlreadySet();
    bool ok;
    {
      // Without this, a wait of up to 30 s would stall every other Python thread. If master()
      // throws, unwinding takes the interpreter lock back before the exception leaves the block.
      GilRelease release;
      // A negative n turns into a huge count, so the wait runs its full 30 s and gives false.
      ok = master().wait_for(kind, static_cast<size_t>(n));
    }
    return PyBool_FromLong(ok ? 1 : 0);
  });
}

// baggage(master, task, scope) -> the BAGGAGE value a test hands its children (None: nothing).
PyObject* baggage(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char *m = nullptr, *t = nullptr, *s = nullptr;
    if (!PyArg_ParseTuple(args, "zzz", &m, &t, &s)) throw PyErrAlreadySet();
    // "z" turns None into a null pointer, which becomes an absent value; an empty string stays
    // present, so the two remain distinct.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    tracer::EnvMap env = tracer::PropagateContext{opt(m), opt(t), opt(s)}.into_env();
    if (!env.contains("BAGGAGE")) Py_RETURN_NONE;
    return str_lossy(env.at("BAGGAGE")).release();
  });
}

// Must have static storage, as the function objects keep pointers into it. Each flag has to match
// how its function reads its argument: METH_O passes the object itself, METH_VARARGS a tuple to
// parse.
PyMethodDef kMethods[] = {
    {"baggage", baggage, METH_VARARGS, nullptr},
    {"app_name", app_name, METH_O, nullptr},
    {"script_name", script_name, METH_O, nullptr},
    {"early_dag", early_dag, METH_NOARGS, nullptr},
    {"early_start", early_start, METH_VARARGS, nullptr},
    {"graph_span", graph_span, METH_VARARGS, nullptr},
    {"graph_root", graph_root, METH_NOARGS, nullptr},
    {"graph_spans", graph_spans, METH_NOARGS, nullptr},
    {"graph_roundtrip", graph_roundtrip, METH_NOARGS, nullptr},
    {"wait_status", wait_status, METH_VARARGS, nullptr},
    {"master_start", master_start, METH_NOARGS, nullptr},
    {"master_events", master_events, METH_NOARGS, nullptr},
    {"master_wait", master_wait, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with a Python error set, which the caller has to pass on.
int add_app_fixture(PyObject* module) { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vorn::j4
