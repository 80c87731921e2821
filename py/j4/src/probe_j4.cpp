/*
 * Implements the Python object behind each probe block, the two callbacks the blocks call, and the
 * switch that turns a block on or off. `create_reading` numbers a probe within its module, builds
 * the object and enters it in `g_probes`; the block's code is reached through the probe's
 * trampoline. On a hit, a callback first checks that the probe is still armed, then either
 * switches it off itself or leaves that to `GlobalCoverage`, and records into a collector under
 * the coverage lock. `GlobalCoverage` knows a probe by the address of its `seen_count`, so a
 * tracked probe must be released there before its memory goes.
 */
#include "j4/coverage_session.h"
#include "j4/probe_j4.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>
#include <optional>

#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/j4_loader.h"
#include "j4/session_j4.h"
#include "live/file_module.h"
#include "pgraph/code_unit.h"
#include "pgraph/deps_collector.h"
#include "pgraph/module.h"
#include "run/coverage_stats.h"
#include "run/global_coverage.h"
#include "run/run_context.h"

namespace vorn::j4 {
namespace {

// Python allocates this as raw memory, so no constructor or destructor runs by itself:
// `create_reading` constructs `link` and `reads` in place and `probe_dealloc` destroys them. A new
// member with a constructor needs both steps too.
struct ProbeObject {
  // Shared, so that a probe outliving its session can still read `link->session` and find it null.
  PyObject_HEAD
  std::shared_ptr<SessionLink> link;
  // Null for code without source analysis; both callbacks check it before they record.
  pgraph::CodeUnit* unit;
  std::vector<pgraph::SymbolCore*> reads;  // recorded with each hit (PROBE_READS)
  // Right before seen_count: the switch finds it from the identity alone.
  Trampoline trampoline;
  uintptr_t seen_count;
  uint32_t pos;
  // Position of `pos` in the module's probe offsets; line hits are recorded by this number.
  uint32_t index;
  uint8_t flags;
  size_t slot;  // in g_probes
};
// `switch_probe` steps back exactly `sizeof(Trampoline)` from `seen_count`, so padding or a member
// between the two would make it write through a wrong address.
static_assert(offsetof(ProbeObject, seen_count) == offsetof(ProbeObject, trampoline) + sizeof(Trampoline));

// Every live probe of the process, for prefault_probe_pages. Changed and read under the
// interpreter lock only (creation and dealloc); a dealloc moves the last entry into its slot.
std::vector<ProbeObject*> g_probes;


ProbeObject* as_probe(PyObject* o) { return reinterpret_cast<ProbeObject*>(o); }
run::Probe identity(ProbeObject* p) { return &p->seen_count; }
// Switched on again for every collector: a callable's entry, and a line recording reads.
bool is_tracked(const ProbeObject* p) {
  // PROBE_CALLABLE is required as well: flags 0x09 (callable entry) and 0x18 (callable reads) are
  // tracked, while 0x01 (an entry outside a callable) and 0x08 (a plain callable line) are
  // switched off for good by their first hit.
  return (p->flags & PROBE_CALLABLE) != 0 && (p->flags & (PROBE_ENTRY | PROBE_READS)) != 0;
}
// The head byte in the code is itself the state: a NOP lets execution run into the block, anything
// else means off. A probe with no code bytes yet counts as off.
bool armed(const ProbeObject* p) { return p->trampoline.code_bytes != nullptr && *p->trampoline.code_bytes == NOP_OPCODE; }

PyTypeObject* g_probe_type = nullptr;

void probe_dealloc(PyObject* self) {
  ProbeObject* p = as_probe(self);
  // The check also covers a probe whose `push_back` in `create_reading` threw: its slot then
  // equals the list's size and there is nothing to remove. When the probe is the last entry, the
  // move is onto itself and only the pop matters.
  if (p->slot < g_probes.size() && g_probes[p->slot] == p) {
    ProbeObject* last = g_probes.back();
    last->slot = p->slot;
    g_probes[p->slot] = last;
    g_probes.pop_back();
  }
  // The engine must never switch a freed probe.
  if (is_tracked(p)) run::GlobalCoverage::instance().release_probe(identity(p));
  p->link.~shared_ptr();
  using Reads = std::vector<pgraph::SymbolCore*>;
  p->reads.~Reads();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type; it is dropped last, because
  // `tp_free` is still read from the type.
  Py_DECREF(type);
}

PyType_Slot kProbeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_doc, const_cast<char*>("`seen_count`: how many active collectors have recorded this probe; its address keys\n"
                                  "the probe in `GlobalCoverage`.")},
    {0, nullptr},
};

PyType_Spec kProbeSpec = {"vorn.sensor.j4.j4.ProbeJ4", sizeof(ProbeObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kProbeSlots};

// The pointer leads into the probe object and is good only while that object lives. Objects of
// another type give null.
Trampoline* probe_trampoline(PyObject* o) {
  return g_probe_type != nullptr && Py_IS_TYPE(o, g_probe_type) ? &as_probe(o)->trampoline : nullptr;
}

// Untracked probes are skipped here as in `probe_dealloc`. A probe released here has
// `release_probe` called for the same identity once more when it is deallocated.
void release_probes(std::span<PyObject* const> probes) {
  run::GlobalCoverage& board = run::GlobalCoverage::instance();
  for (PyObject* o : probes) {
    if (Py_IS_TYPE(o, g_probe_type) && is_tracked(as_probe(o))) board.release_probe(identity(as_probe(o)));
  }
}

const ProbeAccess kAccess{probe_trampoline, nullptr, release_probes};

// The probe argument of both callbacks: positional or `probe=`.
ProbeObject* probe_arg(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  PyObject* probe = nullptr;
  if (nargs == 1 && kwnames == nullptr) {
    probe = args[0];  // the probe block's call
  } else {
    if (!parse_args(ParamSpec{function, {"probe"}}, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    probe = a[0];
  }
  // The exact type must be checked before the cast, since Python code can pass any object. The
  // type pointer is null until `probe_type` has run, and then every argument is refused.
  if (g_probe_type == nullptr || !Py_IS_TYPE(probe, g_probe_type)) {
    PyErr_Format(PyExc_TypeError, "argument 'probe' must be ProbeJ4, not %.200s", Py_TYPE(probe)->tp_name);
    throw PyErrAlreadySet();
  }
  return as_probe(probe);
}

// Counts the call; one in 1024 is timed.
struct CallCount {
  run::CoverageStats* stats;
  std::optional<run::ProbeCallTimer> timer;

  // With null `stats` nothing is counted or timed. Otherwise the count includes this call: a
  // previous value of 1023 gives 1024, which starts the timer.
  explicit CallCount(run::CoverageStats* s) : stats(s) {
    if (stats == nullptr) return;
    const uint64_t n = stats->probe_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % run::CoverageStats::kSampleRate == 0) timer = run::ProbeCallTimer::start(stats);
  }
  // Finishing in the destructor covers each early return and throw of the callbacks.
  ~CallCount() {
    if (timer) timer->finish();
  }
  void count(run::CoverageStats::Counter run::CoverageStats::*counter) const {
    if (stats != nullptr) run::CoverageStats::add(stats->*counter);
  }
};

void module_level(ProbeObject* p) {
  run::GlobalCoverage& board = run::GlobalCoverage::instance();
  CallCount calls(board.stats());
  calls.count(&run::CoverageStats::while_loading);
  if (!armed(p)) {
    calls.count(&run::CoverageStats::probe_already_off);
    return;
  }
  // Module and class bodies run once: no re-arming.
  p->trampoline.set(false);
  // The probe is already off here, so a hit without a session or unit is dropped for good.
  CoverageSession* session = p->link->session;
  if (session == nullptr || p->unit == nullptr) return;
  std::shared_ptr<run::RunContext> ctx = run::RunContext::current();
  if (ctx->initer_unit() != p->unit) ctx->set_curr_initer_unit(p->unit);
  if (!INCREMENTAL_LINE_COVERAGE.load(std::memory_order_relaxed)) return;
  pgraph::DepsCollector* collector = nullptr;
  {
    // The session lock is held only while the collector is made and is let go before the coverage
    // lock is taken below.
    py_source::PySessionLock::Guard lock = lock_py_session(session->py_session());
    collector = &p->unit->ensure_collector(session->arena());
  }
  // Again, so that the context takes up the collector just made.
  ctx->set_curr_initer_unit(p->unit);
  std::unique_lock lock = board.lock_coverage();
  collector->add_probe_hit(p->unit->module, p->index);
}

// Tracked probes leave switching off to `record_hit`, so that they can be armed again; the others
// switch themselves off here. Only a first hit for the collector goes on to record lines, reads
// and callees.
void callable(ProbeObject* p) {
  run::GlobalCoverage& board = run::GlobalCoverage::instance();
  CallCount calls(board.stats());
  if (!armed(p)) {
    calls.count(&run::CoverageStats::probe_already_off);
    return;
  }
  CoverageSession* session = p->link->session;
  if (session == nullptr) {
    p->trampoline.set(false);  // its session went: nothing records any more
    return;
  }
  PySessionLockable session_lock(session->py_session());
  pgraph::DepsCollector* c = run::RunContext::ensure_current_collector(session_lock, session->arena());
  if (is_tracked(p)) {
    if (c == nullptr) {
      calls.count(&run::CoverageStats::no_collector);
      board.record_hit_without_collector(identity(p));
      return;
    }
    // False means this collector already has the probe, so there is nothing more to record.
    const bool fresh = board.record_hit(*c, identity(p));
    if (!armed(p)) calls.count(&run::CoverageStats::probe_off_by_hit);
    if (fresh) {
      calls.count(&run::CoverageStats::first_hits);
    } else {
      if (calls.stats != nullptr) {
        const uint64_t n = calls.stats->already_hit.fetch_add(1, std::memory_order_relaxed) + 1;
        // Samples the unit on each 1024th repeated hit, to show which units keep calling back for
        // nothing new.
        if (n % run::CoverageStats::kSampleRate == 0) calls.stats->record_hot_unit(p->unit);
      }
      return;
    }
  } else {
    calls.count(&run::CoverageStats::one_time);
    // Switched off before the collector is checked: a one-time probe hit without a collector is
    // not recorded later either.
    p->trampoline.set(false);
    if (c == nullptr) {
      calls.count(&run::CoverageStats::no_collector);
      return;
    }
  }
  // An entry with PROBE_NO_LINE_HITS (flags 0x0D) records no line but still adds its callee below.
  const bool line = INCREMENTAL_LINE_COVERAGE.load(std::memory_order_relaxed) && (p->flags & PROBE_NO_LINE_HITS) == 0;
  const bool entry = (p->flags & PROBE_ENTRY) != 0;
  if (!(line || entry || !p->reads.empty()) || p->unit == nullptr) return;
  std::shared_ptr<run::RunContext> ctx = run::RunContext::current();
  std::unique_lock lock = board.lock_coverage();
  // Read again under the coverage lock instead of using `c`, so the additions go to the collector
  // that is current now.
  pgraph::DepsCollector* current = ctx->read_current_collector();
  if (current == nullptr) throw InternalError("the collector resolved before the coverage lock is still current");
  if (line) current->add_probe_hit(p->unit->module, p->index);
  for (pgraph::SymbolCore* s : p->reads) current->add_symbol_read(s);
  if (entry) {
    current->add_callee(p->unit);
    // Running a constructor also makes the caller depend on the class itself, not just on the
    // constructor's unit.
    if ((p->unit->flags & pgraph::kUnitConstructor) != 0 && p->unit->parent_class) {
      current->add_callee(*p->unit->parent_class);
    }
  }
}

PyObject* cb_module_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    module_level(probe_arg("trace_callback_module_level()", args, nargs, kwnames));
    Py_RETURN_NONE;
  });
}

PyObject* cb_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    callable(probe_arg("trace_callback_callable()", args, nargs, kwnames));
    Py_RETURN_NONE;
  });
}

PyMethodDef kModuleLevel = {
    "trace_callback_module_level", fastcall_fn<cb_module_level>(), METH_FASTCALL | METH_KEYWORDS,
    "trace_callback_module_level(probe)\n--\n\n"
    "Module-level probe callback (class and module bodies). These code objects run\n"
    "once during load \xe2\x80\x94 for comprehensions, generator expressions and top-level loops\n"
    "they may run several times \xe2\x80\x94 so they deinstrument unconditionally and are never\n"
    "parked for reinstrumentation."};
PyMethodDef kCallable = {
    "trace_callback_callable", fastcall_fn<cb_callable>(), METH_FASTCALL | METH_KEYWORDS,
    "trace_callback_callable(probe)\n--\n\n"
    "Callable probe callback (function bodies). Reinstruments after each collection so\n"
    "per-test coverage is recaptured; this is what lets us know which tests depend on\n"
    "which callable units and merge coverage from incremental runs."};

}  // namespace

PyTypeObject* probe_type() { return type_from_spec(&g_probe_type, &kProbeSpec); }

void switch_probe(uintptr_t* id, bool on) {
  // The inverse of `identity`: from the address of `seen_count` back to the trampoline that ends
  // there. It holds for addresses of probes only.
  auto* t = reinterpret_cast<Trampoline*>(reinterpret_cast<char*>(id) - sizeof(Trampoline));
  t->set(on);
}

OwnedRef CoverageProbes::create(pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags) {
  return create_reading(unit, pos, flags, {});
}

OwnedRef CoverageProbes::create_reading(pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags,
                                        std::vector<pgraph::SymbolCore*> reads) {
  CoverageSession* session = link_->session;
  if (session == nullptr) throw InternalError("SessionJ4 not installed");
  PyTypeObject* type = probe_type();
  if (type == nullptr) throw PyErrAlreadySet();
  uint32_t index = 0;
  {
    py_source::PySessionLock::Guard lock = lock_py_session(session->py_session());
    std::vector<pgraph::SourceOffset>& offsets = module_.core->probe_offsets;
    // The size before the push is the new entry's position: with three offsets present the probe
    // gets index 3. Both steps stay under one lock, or two probes could take the same number.
    index = static_cast<uint32_t>(offsets.size());
    offsets.push_back(pgraph::SourceOffset(pos));
  }
  OwnedRef obj = OwnedRef::steal(check_py(PyType_GenericAlloc(type, 0)));
  ProbeObject* p = as_probe(obj.get());
  // Both members are constructed before anything that can throw, since dropping `obj` runs
  // `probe_dealloc`, which destroys them.
  new (&p->link) std::shared_ptr<SessionLink>(link_);
  new (&p->reads) std::vector<pgraph::SymbolCore*>(std::move(reads));
  p->unit = unit;
  p->trampoline = Trampoline{};
  p->seen_count = 0;
  p->pos = pos;
  p->index = index;
  p->flags = flags;
  // Set before the push, so that the slot is right whether or not the push succeeds.
  p->slot = g_probes.size();
  g_probes.push_back(p);
  return obj;
}

size_t prefault_probe_pages() {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page that a first hit writes: the probe's head in both instruction copies
  // (its code object) and the probe's own counter.
  std::vector<uint8_t*> bytes;
  bytes.reserve(g_probes.size() * 2);
  for (ProbeObject* p : g_probes) {
    // A probe that is off has no first hit ahead, so its pages are left shared.
    if (!armed(p)) continue;
    bytes.push_back(p->trampoline.code_bytes);
    if (p->trampoline.live != nullptr && p->trampoline.live != p->trampoline.code_bytes)
      bytes.push_back(p->trampoline.live);
    bytes.push_back(reinterpret_cast<uint8_t*>(&p->seen_count));
  }
  const auto page_of = [page](const uint8_t* b) { return reinterpret_cast<uintptr_t>(b) / page; };
  // Sorting by page puts bytes of one page side by side, as `unique` drops only neighbours. With
  // 4096-byte pages, addresses 8192 and 12287 are both page 2 and one of them is kept.
  std::sort(bytes.begin(), bytes.end(), [&](const uint8_t* a, const uint8_t* b) { return page_of(a) < page_of(b); });
  bytes.erase(std::unique(bytes.begin(), bytes.end(),
                          [&](const uint8_t* a, const uint8_t* b) { return page_of(a) == page_of(b); }),
              bytes.end());
  // Writing the byte it holds copies the page the parent shares, as a first hit would.
  for (uint8_t* b : bytes) {
    // Volatile keeps the compiler from dropping a store that changes nothing.
    volatile uint8_t* v = b;
    *v = *v;
  }
  return bytes.size();
}

const ProbeAccess& CoverageProbes::access() const { return kAccess; }

// Returns a new tuple, or null with TypeError set when the object is not a probe.
PyObject* probe_state(PyObject* probe) {
  if (g_probe_type == nullptr || !Py_IS_TYPE(probe, g_probe_type)) {
    PyErr_SetString(PyExc_TypeError, "not a ProbeJ4");
    return nullptr;
  }
  const ProbeObject* p = as_probe(probe);
  return Py_BuildValue("(kkiKO)", static_cast<unsigned long>(p->pos), static_cast<unsigned long>(p->index), p->flags,
                       static_cast<unsigned long long>(p->seen_count), armed(p) ? Py_True : Py_False);
}

PyMethodDef* trace_callback_module_level_def() { return &kModuleLevel; }
PyMethodDef* trace_callback_callable_def() { return &kCallable; }

}  // namespace vorn::j4
