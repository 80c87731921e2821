// Probe blocks: a self-contained `callback(probe)` written in front of chosen instructions of
// a code object, every jump re-targeted so that control flow is unchanged, the location and
// exception tables rebuilt, and a new code object made by the code object's `replace`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "j4/bind/ref.h"
#include "j4/bytecode_instrumentor.h"
#include "j4/bytecode_tables.h"
#include "j4/ffi_code_object.h"

namespace vorn::pgraph {
class CodeUnit;
class SymbolCore;
}

namespace vorn::j4 {

// Probe flags.
inline constexpr uint8_t PROBE_ENTRY = 0x01;
inline constexpr uint8_t PROBE_NO_LINE_HITS = 0x04;
inline constexpr uint8_t PROBE_CALLABLE = 0x08;
// Records module-level values read on its line (`CodeUnit::line_reads`) into each span that
// passes it: switched on again for every collector, like an entry.
inline constexpr uint8_t PROBE_READS = 0x10;

// The last constant of every instrumented code object, after the code object it was made from.
inline constexpr const char* INSTRUMENTED_MARKER = "__vorn_instrumented__";

// Where probes come from: the session's coverage probes, or a test's own.
class ProbeMaker {
 public:
  virtual ~ProbeMaker() = default;
  // A new Python probe for the code unit (null without source analysis) at source offset
  // `pos`. Throws PyErrAlreadySet or InternalError.
  virtual OwnedRef create(pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags) = 0;
  // The same, recording `reads` (with PROBE_READS in `flags`; they outlive the probe). Probes
  // that record nothing (the placement's tests) take it as `create`.
  virtual OwnedRef create_reading(pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags,
                                  std::vector<pgraph::SymbolCore*> /*reads*/) {
    return create(unit, pos, flags);
  }
  // The probes' trampoline slot and what happens to them when their code object goes.
  virtual const ProbeAccess& access() const = 0;
};

// One probe block.
struct Injection {
  Bytes bytes;
  OwnedRef probe;
  // Before placement: the byte offset of the instruction the block goes in front of; after:
  // the block's own offset in the new code.
  size_t offset = 0;

  // Appends one instruction: EXTENDED_ARG prefixes as the argument needs, the instruction,
  // then (3.11+) `caches` zero cache units.
  void inject_instr(const InjectImports& t, uint8_t opcode, uint32_t arg, uint8_t caches);
};

// One instruction of the code being rewritten; an inline cache unit is one of its own.
struct LogicalInstr {
  std::optional<size_t> injection;  // index into the injection list
  size_t start = 0;                 // first unit (first prefix); after placement, the new one
  size_t orig_start = 0;
  uint32_t arg = 0;
  uint8_t prefixes = 0;  // EXTENDED_ARG units written; never shrinks while jumps are fixed
  uint8_t orig_prefixes = 0;
  size_t target = 0;     // instruction index a jump lands on
  JumpKind jump = JumpKind::NotJump;
  uint8_t caches = 0;
  uint8_t opcode = 0;
};

// EXTENDED_ARG units an argument needs.
uint8_t arg_prefixes(uint32_t arg);

// Byte offset of a probe block's head (the NOP switched to JUMP_FORWARD) from the block's
// start: on 3.12+ a NOP of its own opens the block and takes the line's tracing instruction.
inline size_t head_offset(uint8_t minor) { return minor >= 12 ? 2 : 0; }

// The new code object for `code` with one block per injection (each injection's `offset` an
// instruction start of `code_bytes`, the co_code of `code`). `consts` are the constants to
// start from (nested code objects already replaced); `is_callable` picks the callback.
// Throws PyErrAlreadySet or InternalError.
OwnedRef instrument_injections(const InjectImports& t, const ProbeAccess& access, PyObject* code,
                               std::span<const uint8_t> code_bytes, std::vector<OwnedRef> consts,
                               std::vector<Injection> injections, bool is_callable);

// Decodes `code_bytes` into instructions with jump targets resolved (steps shared with tests).
// Throws InternalError for a cut-off instruction or an impossible jump target.
std::vector<LogicalInstr> decode_instructions(const InjectImports& t, std::span<const uint8_t> code_bytes);

}  // namespace vorn::j4
