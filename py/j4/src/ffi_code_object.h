// The two addresses of a probe block's head byte inside a live code object, and the one
// writer of probe bytes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "j4/bytecode_instrumentor.h"

namespace vorn::j4 {

#if PY_VERSION_HEX >= 0x030B0000
// Where the interpreter keeps the instructions it executes inside a code object.
inline constexpr size_t kExecutedCodeOffset = offsetof(PyCodeObject, co_code_adaptive);
#endif

struct Trampoline {
  // Head byte inside the bytes object that the code object's co_code returns (kept alive by
  // the code object). The probe callbacks read the probe's state here.
  uint8_t* code_bytes = nullptr;
  // Head byte inside the executed instruction array; equal to code_bytes on 3.10.
  uint8_t* live = nullptr;

  // `co_code` is the bytes object that `code`'s co_code returned; `offset` the byte offset of
  // the block's head, which must be a NOP in both places. nullopt with a Python error.
  static std::optional<Trampoline> create(PyObject* code, PyObject* co_code, size_t offset);

  // Writes NOP (on) or JUMP_FORWARD (off) through code_bytes, and through live only while it
  // holds NOP, JUMP_FORWARD or INSTRUMENTED_JUMP_FORWARD: the tracer of 3.12+ parks the real
  // instruction aside and puts its own at line starts, which a blind write would destroy.
  // A refused live write is counted and gives false; a null trampoline (its code object is
  // gone) is left alone and gives false. Requires the interpreter lock.
  // Inline: the probe callbacks and the engine's switch call it on every hit.
  bool set(bool on) noexcept {
    if (code_bytes == nullptr) return false;
    uint8_t op = on ? NOP_OPCODE : JUMP_FORWARD_OPCODE;
    *code_bytes = op;
    if (live == code_bytes) return true;
    if (PROBE_HEAD_OPCODES[*live]) {
      *live = op;
      return true;
    }
    ++refused_writes;
    return false;
  }

  bool is_null() const noexcept { return code_bytes == nullptr; }

  // How many live writes have been refused in this process (changed under the interpreter lock).
  static inline uint64_t refused_writes = 0;
  static uint64_t refusals() noexcept { return refused_writes; }
};

// What the weak reference on an instrumented code object needs to know about its probes.
struct ProbeAccess {
  Trampoline* (*trampoline)(PyObject* probe);
  // Optional: the lock under which trampolines are nulled and probes released.
  std::mutex* lock = nullptr;
  // Optional: called under the lock once the trampolines are null (tracked probes leave the
  // coverage bookkeeping here).
  void (*release)(std::span<PyObject* const> probes) = nullptr;
};

// A copy of a code object (`replace`) keeps the probes among its constants but not the
// instruction bytes their trampolines point into. This puts a weak reference on `code`
// whose callback nulls the probes' trampolines when `code` is freed. The probes are held
// until then. false with a Python error.
bool guard_code_object(PyObject* code, std::span<PyObject* const> probes, const ProbeAccess& access);

}  // namespace vorn::j4
