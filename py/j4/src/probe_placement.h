// Probe placement: which code objects of a module get probes and where. The interpreter's
// tree of code objects is walked in step with the tree that source analysis built for the
// module; each probed code object gets a point wherever a line starts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "j4/bind/ref.h"
#include "j4/bytecode_instrumentor.h"
#include "j4/bytecode_tables.h"
#include "j4/probe_blocks.h"

namespace vorn::py_source {
class CodeObject;
}
namespace vorn::pgraph {
class SourceFile;
class SymbolCore;
}

namespace vorn::j4 {

struct InjectPoint {
  size_t line = 0;
  size_t offset = 0;  // byte offset of the instruction the block goes in front of

  bool operator==(const InjectPoint&) const = default;
};

class BytecodeInstrumentor {
 public:
  // `path` is only for messages. With `instrument_bodies`, module and class bodies are probed
  // as well as functions.
  BytecodeInstrumentor(const InjectImports& tables, ProbeMaker& probes, std::string path, bool instrument_bodies)
      : tables_(tables), probes_(probes), path_(std::move(path)), instrument_bodies_(instrument_bodies) {}

  // The instrumented copy of `code`, or `code` itself when nothing in its tree changes.
  // `analysed` is the matching code object of source analysis; without one (null) every
  // nested code object is probed, callables told by their flags, each probe at the line
  // number instead of a source offset and without a code unit. Throws PyErrAlreadySet or
  // InternalError. Requires the interpreter lock.
  OwnedRef instrument(PyObject* code, const py_source::CodeObject* analysed);

  // `handlers`: the exception handlers' byte offsets (3.11+), where a line can start too.
  std::vector<InjectPoint> find_inject_locations(std::span<const uint8_t> code, std::span<const LineEntry> entries,
                                                 std::span<const size_t> handlers = {}) const;

  // Code objects whose nested code objects did not match the analysed ones.
  size_t tree_mismatches() const { return tree_mismatches_; }

 private:
  std::vector<std::vector<pgraph::SymbolCore*>> reads_by_point(PyObject* code, const py_source::CodeObject& analysed,
                                                                std::span<const InjectPoint> points) const;

  const InjectImports& tables_;
  ProbeMaker& probes_;
  std::string path_;
  bool instrument_bodies_;
  size_t tree_mismatches_ = 0;
};

// The handler offsets of a code object's exception table (none before 3.11).
std::vector<size_t> exception_handlers(const InjectImports& tables, PyObject* code);

// The constructor of a hooked class: one probe (entry, no line hits, callable) for `unit`,
// placed at the first injection point; nested code objects are left as they are. Without a
// point the code comes back unchanged, with a warning.
OwnedRef instrument_ctor(const InjectImports& tables, ProbeMaker& probes, PyObject* code, pgraph::CodeUnit* unit,
                         uint32_t unit_start, const pgraph::SourceFile* source);

struct LineColRange {
  int64_t line = 0, col = 0, end_line = 0, end_col = 0;
};

// The first and last source positions of a code object, from co_positions().
LineColRange get_code_linecol_range(PyObject* code);

// Appends one line per code object of the tree below `code` ("{path} CodeObject: File ...").
// Diagnostic; throws PyErrAlreadySet (always on 3.10, which has no co_positions).
void dump_code_tree_to(PyObject* code, const std::string& path, std::string& out);

}  // namespace vorn::j4
