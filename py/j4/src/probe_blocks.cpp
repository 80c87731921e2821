/*
 * Rewrites a code object so that chosen instructions are preceded by a block calling a callback
 * with a probe. The bytecode is decoded into instructions whose jumps refer to other instructions
 * by index, blocks are attached, and the layout is repeated until each jump argument fits its
 * prefixes. The new bytes are then emitted and the line, position and exception tables are moved
 * with them. `replace()` builds the new code object, and its trampolines are set up before it is
 * returned. Old offsets serve as keys throughout, so `orig_start` must stay untouched while
 * `start` moves.
 */
#include "j4/probe_blocks.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "base/log.h"
#include "j4/bind/internal_error.h"
#include "j4/bytecode_tables_py.h"

namespace vorn::j4 {

namespace {

// Prefixes only grow during layout and an argument of 32 bits needs at most three, so the rounds
// come to an end; this bound turns a failure to settle into an error instead of a hang.
constexpr int kMaxJumpPasses = 1000;

int64_t to_int64(PyObject* v) {
  long long n = PyLong_AsLongLong(v);
  // -1 is also a valid value, so only a pending error tells failure from a real -1.
  if (n == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
  return n;
}

std::optional<int64_t> opt_int(PyObject* v) {
  if (v == Py_None) return std::nullopt;
  return to_int64(v);
}

std::vector<Position> read_positions_slow(PyObject* code);

// One position per code unit, from the location table itself (co_positions() as a fallback).
std::vector<Position> read_positions(PyObject* code) {
  OwnedRef table = attr_of(code, "co_linetable");
  OwnedRef first = attr_of(code, "co_firstlineno");
  char* buf = nullptr;
  Py_ssize_t len = 0;
  // `buf` points into the bytes object, so `table` must stay alive until the decoding is done.
  check_py(PyBytes_AsStringAndSize(table.get(), &buf, &len));
  auto decoded = decode_location_table_py311(to_int64(first.get()),
                                             {reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len)});
  if (decoded) return std::move(*decoded);
  return read_positions_slow(code);
}

std::vector<Position> read_positions_slow(PyObject* code) {
  OwnedRef it = OwnedRef::steal(check_py(PyObject_CallMethod(code, "co_positions", nullptr)));
  it = OwnedRef::steal(check_py(PyObject_GetIter(it.get())));
  std::vector<Position> out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    OwnedRef item = OwnedRef::steal(raw);
    // `raw` stays valid here because `item` holds its reference for the rest of the round.
    if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 4) {
      PyErr_SetString(PyExc_TypeError, "co_positions() gave an item that is not a 4-tuple");
      throw PyErrAlreadySet();
    }
    out.push_back({opt_int(PyTuple_GET_ITEM(raw, 0)), opt_int(PyTuple_GET_ITEM(raw, 1)),
                   opt_int(PyTuple_GET_ITEM(raw, 2)), opt_int(PyTuple_GET_ITEM(raw, 3))});
  }
  // `PyIter_Next` returns null at the end and on failure alike; without this check a broken
  // iterator would pass for a short list.
  if (PyErr_Occurred()) throw PyErrAlreadySet();
  return out;
}

// Offset after the instruction, from which relative jumps count.
size_t jump_base(const LogicalInstr& in, uint8_t minor) {
  // From 3.12 on, the jump's inline caches are counted as well. An instruction at 10 with one
  // prefix and one cache unit has its base at 10 + 2 + 2 + 2 = 16 there, and at 14 on 3.11.
  return in.start + 2 * in.prefixes + 2 + (minor >= 12 ? 2 * in.caches : 0);
}

// Index of the instruction starting at each code unit; -1 inside an instruction.
std::vector<int64_t> instruction_map(const std::vector<LogicalInstr>& instrs, size_t units) {
  std::vector<int64_t> at(units, -1);
  for (size_t i = 0; i < instrs.size(); ++i) at[instrs[i].orig_start / 2] = static_cast<int64_t>(i);
  return at;
}

// The 3.10 line entries start and end on instruction starts (step "normalize").
void align_entries(std::vector<LineEntry>& entries, const std::vector<int64_t>& at) {
  auto fix = [&](bool ends) {
    // Pointers are sorted, not the entries, so the table keeps its order while offsets are
    // corrected in place.
    std::vector<LineEntry*> sorted;
    for (auto& e : entries) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [&](const LineEntry* a, const LineEntry* b) {
      return ends ? a->end < b->end : a->start < b->start;
    });
    for (size_t k = 0; k < sorted.size(); ++k) {
      size_t& off = ends ? sorted[k]->end : sorted[k]->start;
      size_t u = off / 2;
      // An end equal to the code length lies one past the map and stays. Otherwise the offset
      // moves back to the instruction's first prefix: with a prefix at 4 and its opcode at 6, an
      // offset of 6 becomes 4.
      if (u >= at.size() || at[u] >= 0) continue;
      while (u > 0 && at[u] < 0) --u;
      log::debug("j4", "Malformed line table: {} offset not aligned at entry #{} line {}, fixing {} -> {}",
                 ends ? "end" : "start", k, sorted[k]->lineno.value_or(0), off, 2 * u);
      off = 2 * u;
    }
  };
  fix(false);
  fix(true);
}

// Fills `inj.bytes` with a call of constant `cb` on constant `p`. The block leaves the value stack
// as it found it, so it can stand in front of an arbitrary instruction. Its bytes hold no position
// of their own, which lets the layout move it freely.
void build_block(const InjectImports& t, Injection& inj, uint32_t cb, uint32_t p) {
  auto raw = [&](uint8_t op, uint8_t arg) {
    inj.bytes.push_back(op);
    inj.bytes.push_back(arg);
  };
  // Below 3.11 there are no inline caches, so the count is zero whatever the table holds.
  auto caches = [&](uint8_t op) { return t.minor >= 11 ? t.op_info[op].caches : uint8_t{0}; };
  // 3.12+: the line's tracing instruction sits on the first unit of the line; this NOP takes
  // it, so the head stays free to be switched.
  if (t.minor >= 12) raw(t.NOP, 0);
  size_t head = inj.bytes.size();
  raw(t.NOP, 0);
  // The callable's NULL has a different place in each calling convention: 3.10 has none, 3.11 and
  // 3.12 want it below the callable, and later versions above it. 3.11 also splits the call into
  // PRECALL and CALL.
  switch (t.minor) {
    case 10:
      inj.inject_instr(t, t.LOAD_CONST, cb, 0);
      inj.inject_instr(t, t.LOAD_CONST, p, 0);
      raw(t.CALL_FUNCTION, 1);
      break;
    case 11:
      raw(t.PUSH_NULL, 0);
      inj.inject_instr(t, t.LOAD_CONST, cb, 0);
      inj.inject_instr(t, t.LOAD_CONST, p, 0);
      inj.inject_instr(t, t.PRECALL, 1, caches(t.PRECALL));
      inj.inject_instr(t, t.CALL, 1, caches(t.CALL));
      break;
    case 12:
      raw(t.PUSH_NULL, 0);
      inj.inject_instr(t, t.LOAD_CONST, cb, 0);
      inj.inject_instr(t, t.LOAD_CONST, p, 0);
      inj.inject_instr(t, t.CALL, 1, caches(t.CALL));
      break;
    default:
      inj.inject_instr(t, t.LOAD_CONST, cb, 0);
      raw(t.PUSH_NULL, 0);
      inj.inject_instr(t, t.LOAD_CONST, p, 0);
      inj.inject_instr(t, t.CALL, 1, caches(t.CALL));
      break;
  }
  // Drops the callback's result, which would otherwise shift the stack for the instruction behind
  // the block.
  raw(t.POP_TOP, 0);
  // Counts the units after the head. On 3.10 with small constant indexes the block is NOP, two
  // LOAD_CONST, CALL_FUNCTION and POP_TOP: 10 bytes, so n = 10 / 2 - 1 = 4. An index above 255
  // adds a unit for its prefix.
  size_t n = (inj.bytes.size() - head) / 2 - 1;
  // The count is stored in a single argument byte, so a larger one would be cut off silently.
  if (n > 255) throw InternalError(fmt::format("probe block of {} units does not fit its head", n + 1));
  inj.bytes[head + 1] = static_cast<uint8_t>(n);
}

// The new argument of a jump from `in` to byte offset `dest`.
uint32_t jump_arg(const LogicalInstr& in, size_t dest, uint8_t minor) {
  // The base depends on the jump's own prefix count, so widening a jump changes its argument too.
  // With the base at 22, a forward jump to 30 gives 4 and a backward jump to 10 gives 6; an
  // absolute jump to 30 gives 15.
  size_t e = jump_base(in, minor);
  size_t units = 0;
  switch (in.jump) {
    case JumpKind::RelForward:
      // The subtraction is unsigned: a target on the wrong side would wrap round to a huge
      // argument.
      if (dest < e) throw InternalError(fmt::format("forward jump at {} to earlier offset {}", in.orig_start, dest));
      units = (dest - e) / 2;
      break;
    case JumpKind::RelBackward:
      if (dest > e) throw InternalError(fmt::format("backward jump at {} to later offset {}", in.orig_start, dest));
      units = (e - dest) / 2;
      break;
    case JumpKind::Absolute:
      units = dest / 2;
      break;
    case JumpKind::NotJump:
      return in.arg;
  }
  if (units > UINT32_MAX) throw InternalError("jump argument beyond 32 bits");
  return static_cast<uint32_t>(units);
}

// Old byte offsets of instruction starts (and the old end) to their new places; find()
// gives end() for any other offset.
class OffsetMap {
 public:
  using Entry = std::pair<size_t, std::pair<size_t, size_t>>;
  // The extra slot is for the old end of the code, which tables use as an exclusive end.
  explicit OffsetMap(size_t units) : slots_(units + 1) {}
  // `offset` must be even and no greater than the old code length; unlike `find`, this does not
  // check.
  void set(size_t offset, std::pair<size_t, size_t> to) { slots_[offset / 2] = Entry{offset, to}; }
  // In the result, `second.first` is the instruction's new start and `second.second` the start of
  // its block, or the same start when it has none.
  const Entry* find(size_t offset) const {
    if (offset % 2 != 0 || offset / 2 >= slots_.size() || !slots_[offset / 2]) return end();
    return &*slots_[offset / 2];
  }
  const Entry* end() const { return nullptr; }

 private:
  std::vector<std::optional<Entry>> slots_;
};

OwnedRef bytes_object(const Bytes& b) {
  return OwnedRef::steal(check_py(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()))));
}

void set_item(PyObject* dict, const char* key, OwnedRef value) {
  // The dict takes its own reference, so the one passed in is released on return.
  check_py(PyDict_SetItemString(dict, key, value.get()));
}

}  // namespace

// The opcode's own byte carries the low 8 bits and each prefix 8 more: 255 needs none, 256 one and
// 65536 two.
uint8_t arg_prefixes(uint32_t arg) {
  return arg >= (1u << 24) ? 3 : arg >= (1u << 16) ? 2 : arg >= (1u << 8) ? 1 : 0;
}

// Prefixes come first, highest byte first: 300 is written as EXTENDED_ARG 1 followed by the opcode
// with 44. Cache units are zeroed and written only from 3.11 on.
void Injection::inject_instr(const InjectImports& t, uint8_t opcode, uint32_t arg, uint8_t caches) {
  for (int k = arg_prefixes(arg); k > 0; --k) {
    bytes.push_back(t.EXTENDED_ARG);
    bytes.push_back(static_cast<uint8_t>(arg >> (8 * k)));
  }
  bytes.push_back(opcode);
  bytes.push_back(static_cast<uint8_t>(arg));
  if (t.minor >= 11) bytes.insert(bytes.end(), 2 * size_t{caches}, 0);
}

// Inline cache units are not skipped: each becomes an entry of its own, so the later layout moves
// them without special treatment and the `caches` field serves only for jump bases.
std::vector<LogicalInstr> decode_instructions(const InjectImports& t, std::span<const uint8_t> code) {
  if (code.size() % 2 != 0) throw InternalError(fmt::format("code of odd length {}", code.size()));
  const size_t units = code.size() / 2;
  std::vector<LogicalInstr> instrs;
  instrs.reserve(units);
  std::vector<int64_t> at(units, -1);
  for (size_t u = 0; u < units; ++u) {
    LogicalInstr in;
    // The start is that of the first prefix, if there is one; jumps and injections must name this
    // offset, not that of the opcode.
    in.start = in.orig_start = 2 * u;
    at[u] = static_cast<int64_t>(instrs.size());
    uint8_t op = code[2 * u];
    uint64_t arg = code[2 * u + 1];
    while (op == t.EXTENDED_ARG) {
      if (++u >= units) throw InternalError(fmt::format("instruction at {} is cut off by the end of the code", in.start));
      op = code[2 * u];
      arg = (arg << 8) | code[2 * u + 1];
      ++in.prefixes;
    }
    // Four argument bytes fill 32 bits, so with this limit the narrowing below loses nothing.
    if (in.prefixes > 3) throw InternalError(fmt::format("instruction at {} has {} prefixes", in.start, in.prefixes));
    in.orig_prefixes = in.prefixes;
    in.opcode = op;
    in.arg = static_cast<uint32_t>(arg);
    in.jump = t.op_info[op].jump;
    in.caches = t.minor >= 11 ? t.op_info[op].caches : 0;
    instrs.push_back(in);
  }
  // A second pass, because a forward jump can be resolved only when the later instructions are in
  // the map.
  for (auto& in : instrs) {
    if (in.jump == JumpKind::NotJump) continue;
    int64_t e = static_cast<int64_t>(jump_base(in, t.minor));
    int64_t target = in.jump == JumpKind::RelForward    ? e + 2 * int64_t{in.arg}
                     : in.jump == JumpKind::RelBackward ? e - 2 * int64_t{in.arg}
                                                        : 2 * int64_t{in.arg};
    // A jump to the very end of the code is refused too, as no instruction starts there.
    if (target < 0 || static_cast<size_t>(target / 2) >= units) {
      throw InternalError(fmt::format("Jump target offset {} is out of bounds, cannot resolve jump", target));
    }
    int64_t idx = at[static_cast<size_t>(target / 2)];
    if (idx < 0) {
      throw InternalError(fmt::format(
          "Jump target offset {} is in the middle of an instruction at {}, cannot resolve jump", target, in.start));
    }
    // An index stays valid when instructions move; a byte offset would not.
    in.target = static_cast<size_t>(idx);
  }
  return instrs;
}

// Takes over the constants and injections and returns a new code object; `code` itself is not
// changed. Injection offsets come in as old byte offsets and are overwritten with new ones during
// layout. Python failures throw `PyErrAlreadySet`, broken assumptions about the bytecode
// `InternalError`.
OwnedRef instrument_injections(const InjectImports& t, const ProbeAccess& access, PyObject* code,
                               std::span<const uint8_t> code_bytes, std::vector<OwnedRef> consts,
                               std::vector<Injection> injections, bool is_callable) {
  const uint8_t minor = t.minor;
  std::vector<LogicalInstr> instrs = decode_instructions(t, code_bytes);
  const size_t units = code_bytes.size() / 2;
  const std::vector<int64_t> at = instruction_map(instrs, units);

  std::vector<Position> positions;
  std::vector<LineEntry> entries;
  if (minor >= 11) {
    positions = read_positions(code);
    // Positions are looked up by code unit later on, so one missing entry would shift the rest or
    // read past the end.
    if (positions.size() != units) {
      throw InternalError(fmt::format("co_positions() gave {} positions for {} code units", positions.size(), units));
    }
  } else {
    auto decoded = decode_line_table(code);
    if (!decoded) throw PyErrAlreadySet();
    entries = std::move(*decoded);
    align_entries(entries, at);
  }

  // Constants: the input's, the callback, one probe per injection.
  const auto cb = static_cast<uint32_t>(consts.size());
  // Appending keeps the input's indexes valid for the existing instructions. With 5 input
  // constants the callback gets 5 and the probes 6, 7 and so on, which are the numbers written
  // into the blocks.
  consts.push_back(OwnedRef::borrow(is_callable ? t.cb_callable : t.cb_module_level));
  for (Injection& inj : injections) {
    const auto p = static_cast<uint32_t>(consts.size());
    consts.push_back(inj.probe.clone());
    build_block(t, inj, cb, p);
  }

  // Each injection in front of its instruction.
  std::vector<bool> placed(injections.size());
  for (size_t k = 0; k < injections.size(); ++k) {
    size_t off = injections[k].offset;
    // A dropped injection keeps its constant but gets no trampoline, because `placed` stays false.
    if (off / 2 >= units) continue;  // past the last instruction: dropped
    int64_t idx = off % 2 == 0 ? at[off / 2] : -1;
    // An offset inside an instruction, an odd one, or a second injection at the same instruction
    // is refused: an instruction can carry one block only.
    if (idx < 0 || instrs[static_cast<size_t>(idx)].injection) {
      size_t next = off / 2;
      while (next < units && at[next] < 0) ++next;
      throw InternalError(fmt::format("Injection offset {} is beyond instruction offset {} after shift, cannot inject",
                                      off, 2 * next));
    }
    instrs[static_cast<size_t>(idx)].injection = k;
    placed[k] = true;
  }

  // Lay out, re-target jumps, and again while an argument needed a wider prefix.
  size_t new_len = 0;
  // Each round places everything with the current prefix counts, then recomputes the jumps. A jump
  // whose argument grows from 250 to 260 needs a prefix; those 2 bytes move all that follows and
  // may push another jump over its limit, hence another round.
  for (int pass = 0;; ++pass) {
    if (pass >= kMaxJumpPasses) throw InternalError("Exceeded maximum iterations to fix jump offsets");
    size_t pos = 0;
    for (LogicalInstr& in : instrs) {
      if (in.injection) {
        injections[*in.injection].offset = pos;
        pos += injections[*in.injection].bytes.size();
      }
      in.start = pos;
      pos += 2 * (size_t{in.prefixes} + 1);
    }
    new_len = pos;
    bool widened = false;
    for (LogicalInstr& in : instrs) {
      if (in.jump == JumpKind::NotJump) continue;
      const LogicalInstr& to = instrs[in.target];
      // A jump lands on the target's block, not behind it, so the probe is also reached by
      // branches and loops.
      size_t dest = to.injection ? injections[*to.injection].offset : to.start;
      in.arg = jump_arg(in, dest, minor);
      uint8_t need = arg_prefixes(in.arg);
      // A prefix is never taken back, even if the argument shrinks again; otherwise a jump near
      // the limit could flip between two sizes for ever. A spare prefix simply carries zero.
      if (need > in.prefixes) {
        log::trace("j4", "shifting offsets by {} at instruction @{}, round {}", need - in.prefixes, in.orig_start, pass);
        in.prefixes = need;
        widened = true;
      }
    }
    // Arguments of a round without widening were computed from the layout that is emitted, so they
    // are final.
    if (!widened) {
      if (pass > 10) log::warn("j4", "More than 10 iterations ({}) to fix jump offsets", pass);
      break;
    }
  }

  // Emit.
  Bytes out;
  out.reserve(new_len);
  std::vector<Position> new_positions;
  if (minor >= 11) new_positions.reserve(new_len / 2);
  // Injected units carry the line of the instruction they precede, without columns. An instruction
  // without a line gives its block none either.
  auto line_of = [&](const LogicalInstr& in) -> Position {
    const Position& p = positions[in.orig_start / 2];
    if (!p.line) return {};
    return {p.line, p.line, std::nullopt, std::nullopt};
  };
  for (const LogicalInstr& in : instrs) {
    if (in.injection) {
      const Injection& inj = injections[*in.injection];
      // The jump arguments rely on the computed places, so a difference between layout and output
      // must stop the build.
      if (inj.offset != out.size()) throw InternalError(fmt::format("block placed at {}, written at {}", inj.offset, out.size()));
      out.insert(out.end(), inj.bytes.begin(), inj.bytes.end());
      if (minor >= 11) new_positions.insert(new_positions.end(), inj.bytes.size() / 2, line_of(in));
    }
    if (in.start != out.size()) throw InternalError(fmt::format("instruction placed at {}, written at {}", in.start, out.size()));
    for (int k = in.prefixes; k > 0; --k) {
      out.push_back(t.EXTENDED_ARG);
      out.push_back(static_cast<uint8_t>(in.arg >> (8 * k)));
    }
    out.push_back(in.opcode);
    out.push_back(static_cast<uint8_t>(in.arg));
    if (minor >= 11) {
      const size_t first = in.orig_start / 2;
      // Added prefixes repeat the position of the instruction's first unit, and the original units
      // keep their own. An instruction that grew from no prefix to one thus yields two equal
      // positions, and the list stays at one per code unit.
      new_positions.insert(new_positions.end(), in.prefixes - in.orig_prefixes, positions[first]);
      for (size_t j = 0; j <= in.orig_prefixes; ++j) new_positions.push_back(positions[first + j]);
    }
  }

  // Old instruction offsets → (new start, block offset or new start); the old end → the new.
  OffsetMap moved(units);
  for (const LogicalInstr& in : instrs) {
    moved.set(in.orig_start, {in.start, in.injection ? injections[*in.injection].offset : in.start});
  }
  // Without this entry, a table range reaching to the end of the old code could not be mapped.
  moved.set(code_bytes.size(), {out.size(), out.size()});

  OwnedRef kwargs = OwnedRef::steal(check_py(PyDict_New()));
  OwnedRef first_line_obj = attr_of(code, "co_firstlineno");
  const int64_t first_line = to_int64(first_line_obj.get());
  if (minor >= 11) {
    set_item(kwargs.get(), "co_linetable", bytes_object(encode_location_table_py311(first_line, new_positions)));
  } else {
    for (LineEntry& e : entries) {
      auto s = moved.find(e.start);
      auto n = moved.find(e.end);
      if (s == moved.end() || n == moved.end()) {
        std::string entry;
        append_debug(entry, e);
        log::error("j4", "Could not map line table entry {} to new offsets, got {}->{}, {}->{}", entry, e.start,
                   s == moved.end() ? "None" : std::to_string(s->second.second), e.end,
                   n == moved.end() ? "None" : std::to_string(n->second.second));
        continue;
      }
      // Both ends use the block's start: a range takes in the block of its first instruction and
      // stops before the block of the instruction that follows it, so ranges that touched still
      // touch.
      e.start = s->second.second;
      e.end = n->second.second;
    }
    set_item(kwargs.get(), "co_linetable", bytes_object(encode_line_table_py39_310(first_line, entries)));
  }
  OwnedRef stack = attr_of(code, "co_stacksize");
  // From 3.11 on, the block holds NULL, callback and probe on the stack at once, on top of
  // whatever is there already; 3.10 needs one slot less.
  set_item(kwargs.get(), "co_stacksize", OwnedRef::steal(check_py(PyLong_FromLongLong(to_int64(stack.get()) + 3))));
  if (minor >= 11) {
    auto decoded = read_exception_table(code);
    if (!decoded) throw PyErrAlreadySet();
    for (ExceptionTableEntry& e : *decoded) {
      auto s = moved.find(e.start);
      auto n = moved.find(e.end);
      auto h = moved.find(e.target);
      if (s == moved.end() || n == moved.end() || h == moved.end()) {
        auto show = [&](auto it) { return it == moved.end() ? std::string("None") : std::to_string(it->second.first); };
        std::string entry;
        append_debug(entry, e);
        log::error("j4", "Could not map exception table entry {} to new offsets, got {}->{}, {}->{}, {}->{}", entry,
                   e.start, show(s), e.end, show(n), e.target, show(h));
        continue;
      }
      // A block belongs to its instruction's range: an exception raised at the line's event,
      // in front of the first protected instruction, is still caught. On 3.11 a handler
      // enters its own block (its line starts there when the exception arrives from another
      // line); 3.12+ reports lines in code order and the handler's block is bypassed.
      e.start = s->second.second;
      e.end = n->second.second;
      e.target = minor <= 11 ? h->second.second : h->second.first;
    }
    set_item(kwargs.get(), "co_exceptiontable", bytes_object(encode_exception_table(*decoded)));
  }
  set_item(kwargs.get(), "co_code", bytes_object(out));
  OwnedRef tuple = OwnedRef::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(consts.size() + 2))));
  Py_ssize_t i = 0;
  // `PyTuple_SET_ITEM` takes over each reference, so `consts` holds only empty handles afterwards.
  for (OwnedRef& c : consts) PyTuple_SET_ITEM(tuple.get(), i++, c.release());
  // The input code object and the marker go behind the numbered constants, so no index used by an
  // instruction moves. Being a constant also keeps the input alive as long as the result.
  PyTuple_SET_ITEM(tuple.get(), i++, OwnedRef::borrow(code).release());
  PyTuple_SET_ITEM(tuple.get(), i++, check_py(PyUnicode_FromString(INSTRUMENTED_MARKER)));
  set_item(kwargs.get(), "co_consts", std::move(tuple));

  OwnedRef replace = attr_of(code, "replace");
  // `replace()` accepts keyword arguments only, and fields that are not named are carried over
  // from the input.
  OwnedRef no_args = OwnedRef::steal(check_py(PyTuple_New(0)));
  OwnedRef result = OwnedRef::steal(check_py(PyObject_Call(replace.get(), no_args.get(), kwargs.get())));
  if (!PyCode_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "replace() returned %.200s, not a code object", Py_TYPE(result.get())->tp_name);
    throw PyErrAlreadySet();
  }

  // Trampolines, before the new code object can run.
  OwnedRef new_code_bytes = attr_of(result.get(), "co_code");
  std::vector<PyObject*> probes;
  for (size_t k = 0; k < injections.size(); ++k) {
    if (!placed[k]) continue;
    Injection& inj = injections[k];
    Trampoline* slot = access.trampoline(inj.probe.get());
    if (slot == nullptr) throw InternalError("a probe without a trampoline slot");
    // By now `inj.offset` is the block's place in the new code; the version's head offset is added
    // to it.
    auto tr = Trampoline::create(result.get(), new_code_bytes.get(), inj.offset + head_offset(minor));
    if (!tr) throw PyErrAlreadySet();
    *slot = *tr;
    // A borrowed pointer: `injections` and the result's constants both keep the probe alive here.
    probes.push_back(inj.probe.get());
  }
  // With no block placed there is nothing to guard, and the rebuilt code is returned as it is.
  if (!probes.empty() && !guard_code_object(result.get(), probes, access)) throw PyErrAlreadySet();
  return result;
}

}  // namespace vorn::j4
