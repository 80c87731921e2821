// The running interpreter's opcode facts, read from its own `dis` module: numbers, inline
// cache sizes and jump kinds differ between 3.10 and 3.14, so none is compiled in.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vorn::j4 {

enum class JumpKind : uint8_t {
  NotJump = 0,
  RelForward = 1,   // argument counts code units forward from the end of the instruction
  RelBackward = 2,  // ... backward from the end of the instruction
  Absolute = 3,     // argument is a code-unit index from the start of the code
};

struct OpInfo {
  JumpKind jump = JumpKind::NotJump;
  uint8_t caches = 0;  // inline cache units after the instruction; 0 on 3.10
};

// Probe head bytes, zero until the first table is built; every session of a process runs in
// the same interpreter, so later tables write the same values.
inline uint8_t NOP_OPCODE = 0;
inline uint8_t JUMP_FORWARD_OPCODE = 0;
// What sys.monitoring (3.12+) turns JUMP_FORWARD into; 0 where there is none.
inline uint8_t INSTRUMENTED_JUMP_FORWARD_OPCODE = 0;
// The three above as a set (true at their numbers): what a probe head may hold in the
// executed code for Trampoline::set to overwrite it.
inline bool PROBE_HEAD_OPCODES[256] = {};

class InjectImports {
 public:
  // Requires the interpreter lock. nullptr with the Python error set on failure.
  static std::unique_ptr<InjectImports> create();
  ~InjectImports();
  InjectImports(const InjectImports&) = delete;
  InjectImports& operator=(const InjectImports&) = delete;

  std::array<OpInfo, 256> op_info{};
  PyObject* cb_module_level = nullptr;  // owned
  PyObject* cb_callable = nullptr;      // owned
  uint8_t minor = 0;

  uint8_t EXTENDED_ARG = 0, NOP = 0, JUMP_FORWARD = 0, LOAD_CONST = 0, POP_TOP = 0;
  // Optional: 0 when the interpreter has none (CACHE is really 0 on 3.11+).
  uint8_t CALL_FUNCTION = 0, CALL = 0, PRECALL = 0, CACHE = 0, PUSH_NULL = 0, RESUME = 0,
          RETURN_GENERATOR = 0, END_FOR = 0, END_SEND = 0, CLEANUP_THROW = 0;
  // Frame set-up in front of RESUME (3.11+); no probe goes before them.
  uint8_t MAKE_CELL = 0, COPY_FREE_VARS = 0;

 private:
  InjectImports() = default;
};

// The number of `name` in `opmap`: 0 when the lookup raises (the exception is dropped),
// -1 with a Python error when the value is not an integer from 0 to 255.
int get_opt_opcode(PyObject* opmap, const char* name);

}  // namespace vorn::j4
