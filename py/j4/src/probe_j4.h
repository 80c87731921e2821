// Coverage probes: the Python object behind each probe block and the two callbacks the blocks
// call. A hit records into the current run context's collector and switches the block off by
// its head byte; the engine switches tracked (function entry) probes on again after each
// collection through `switch_probe`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "j4/bind/ref.h"
#include "j4/probe_blocks.h"

namespace vorn::live {
class FileModule;
}

namespace vorn::j4 {

struct SessionLink;

// The class "vorn.sensor.j4.j4.ProbeJ4" (not registered); null with the Python error set on failure.
PyTypeObject* probe_type();

// The process's probe switch (installed through GlobalCoverage::install_process_coverage): the
// identity is the address of a probe's `seen_count`, right after its trampoline.
void switch_probe(uintptr_t* identity, bool on);

// The probes of one module's code objects, numbered in its source module's probe offsets.
class CoverageProbes final : public ProbeMaker {
 public:
  CoverageProbes(std::shared_ptr<SessionLink> link, live::FileModule& module) : link_(std::move(link)), module_(module) {}
  OwnedRef create(pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags) override;
  OwnedRef create_reading(pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags,
                          std::vector<pgraph::SymbolCore*> reads) override;
  const ProbeAccess& access() const override;

 private:
  std::shared_ptr<SessionLink> link_;
  live::FileModule& module_;
};

// In a worker just forked (one thread, the interpreter lock held): copies now the pages that
// the first hit of each armed probe writes, which the worker shares with its parent. A copy
// made by a hit in a test costs a page fault with a TLB flush on every core the process's
// threads ran on: milliseconds each on a loaded machine, in the test's own time. Returns the
// number of pages.
size_t prefault_probe_pages();

// Test views of a probe: (pos, index, flags, seen_count, armed).
PyObject* probe_state(PyObject* probe);

PyMethodDef* trace_callback_module_level_def();
PyMethodDef* trace_callback_callable_def();

}  // namespace vorn::j4
