// Switching a probe through its trampoline against the plain byte store it replaces.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "j4/ffi_code_object.h"

namespace {

using vorn::j4::Trampoline;

// Each array starts on its own 64-byte boundary, so code_bytes[8] and live[8] never share a
// 64-byte cache line and a switch that writes both touches two lines.
struct Block {
  alignas(64) uint8_t code_bytes[64] = {};
  alignas(64) uint8_t live[64] = {};
};

// Fills in the opcode globals that the loops read, and marks 9 and 110 as probe heads. Every
// benchmark calls it first, so none depends on another having run.
void set_opcodes() {
  vorn::j4::NOP_OPCODE = 9;
  vorn::j4::JUMP_FORWARD_OPCODE = 110;
  vorn::j4::PROBE_HEAD_OPCODES[9] = vorn::j4::PROBE_HEAD_OPCODES[110] = true;
}

void BM_plain_byte_store(benchmark::State& state) {
  set_opcodes();
  Block b;
  // The pointer itself is volatile, not the byte: its address is reloaded on every pass, so the
  // compiler cannot fold the store into a known stack slot.
  uint8_t* volatile head = &b.live[8];
  bool on = false;
  for (auto _ : state) {
    *head = on ? vorn::j4::NOP_OPCODE : vorn::j4::JUMP_FORWARD_OPCODE;
    on = !on;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_plain_byte_store);

// The unchecked switch: the same byte through both addresses.
void BM_unchecked_switch(benchmark::State& state) {
  set_opcodes();
  Block b;
  Trampoline t{&b.code_bytes[8], &b.live[8]};
  Trampoline* volatile tp = &t;
  bool on = false;
  for (auto _ : state) {
    uint8_t op = on ? vorn::j4::NOP_OPCODE : vorn::j4::JUMP_FORWARD_OPCODE;
    *tp->code_bytes = op;
    *tp->live = op;
    on = !on;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_unchecked_switch);

void BM_trampoline_set(benchmark::State& state) {
  set_opcodes();
  Block b;
  // Both copies start as the same marked opcode; the zeroed block would hold 0, which set_opcodes
  // does not mark.
  b.code_bytes[8] = b.live[8] = vorn::j4::NOP_OPCODE;
  Trampoline t{&b.code_bytes[8], &b.live[8]};
  Trampoline* volatile tp = &t;
  bool on = false;
  for (auto _ : state) {
    // The argument flips on every pass, so no two calls in a row ask for the same state.
    benchmark::DoNotOptimize(tp->set(on));
    on = !on;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_trampoline_set);

}  // namespace
