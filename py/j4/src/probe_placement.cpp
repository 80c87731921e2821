#include "j4/probe_placement.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "j4/bind/internal_error.h"
#include "j4/bytecode_tables_py.h"
#include "pgraph/span_flags.h"
#include "py_source/code_object.h"

namespace vorn::j4 {

namespace {

std::vector<uint8_t> code_bytes_of(PyObject* code) {
  OwnedRef b = attr_of(code, "co_code");
  char* buf = nullptr;
  Py_ssize_t len = 0;
  check_py(PyBytes_AsStringAndSize(b.get(), &buf, &len));
  return {reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len};
}

std::string format_pos(const pgraph::SourceFile& source, uint32_t offset) {
  const pgraph::LineCol lc = source.get_line_col(pgraph::SourceOffset(offset));
  return fmt::format("File \"{}\", line {}, col {}", source.path().string(), lc.line, lc.col);
}

std::string format_range(const py_source::CodeObject& c) {
  return c.source->format_range(pgraph::SourceOffset(c.start), pgraph::SourceOffset(c.end));
}

// 3.14's annotation thunk of an annotated function: not a code object analysis knows about.
bool is_annotate_thunk(PyObject* code) {
  OwnedRef name = attr_of(code, "co_name");
  OwnedRef want = OwnedRef::steal(check_py(PyUnicode_FromString("__annotate__")));
  if (check_py(PyObject_RichCompareBool(name.get(), want.get(), Py_EQ)) == 0) return false;
  for (const char* field : {"co_argcount", "co_posonlyargcount"}) {
    OwnedRef n = attr_of(code, field);
    long v = PyLong_AsLong(n.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
    if (v != 1) return false;
  }
  OwnedRef names = attr_of(code, "co_varnames");
  if (check_py(static_cast<int>(PyObject_Length(names.get()))) == 0) return false;
  OwnedRef first = OwnedRef::steal(check_py(PySequence_GetItem(names.get(), 0)));
  OwnedRef format = OwnedRef::steal(check_py(PyUnicode_FromString("format")));
  return check_py(PyObject_RichCompareBool(first.get(), format.get(), Py_EQ)) == 1;
}

std::string tree_dump(PyObject* code) {
  std::string out;
  try {
    dump_code_tree_to(code, "0", out);
  } catch (const PyErrAlreadySet&) {
    PyErr_Clear();
    out.clear();
  }
  return out;
}

}  // namespace

std::vector<size_t> exception_handlers(const InjectImports& tables, PyObject* code) {
  std::vector<size_t> out;
  if (tables.minor < 11) return out;
  auto entries = read_exception_table(code);
  if (!entries) throw PyErrAlreadySet();
  for (const ExceptionTableEntry& e : *entries) out.push_back(e.target);
  return out;
}

std::vector<InjectPoint> BytecodeInstrumentor::find_inject_locations(std::span<const uint8_t> code,
                                                                     std::span<const LineEntry> entries,
                                                                     std::span<const size_t> handlers) const {
  const InjectImports& t = tables_;
  const size_t len = code.size() - code.size() % 2;
  const size_t units = len / 2;
  // Instruction starts (first prefix), and each unit's line.
  std::vector<bool> starts(units, false);
  for (size_t u = 0; u < units;) {
    starts[u] = true;
    while (u < units && code[2 * u] == t.EXTENDED_ARG) ++u;
    if (u >= units) break;
    u += 1 + (t.minor >= 11 ? t.op_info[code[2 * u]].caches : 0);
  }
  auto op_at = [&](size_t off) { return code[off]; };
  std::vector<std::optional<size_t>> unit_line(units);
  for (const LineEntry& e : entries) {
    for (size_t u = e.start / 2; u < std::min(e.end / 2, units); ++u) unit_line[u] = e.lineno;
  }
  // Instructions entered from another line by a jump or an exception: up to 3.11 a line
  // starts there whatever their predecessor's line.
  std::vector<bool> entered(units, false);
  for (size_t h : handlers) {
    if (t.minor <= 11 && h / 2 < units) entered[h / 2] = true;
  }
  // 3.12+ reports lines where they start in code order: a jump target is no start there.
  const std::vector<LogicalInstr> instrs =
      t.minor <= 11 ? decode_instructions(t, code.first(len)) : std::vector<LogicalInstr>{};
  for (const LogicalInstr& in : instrs) {
    if (in.jump == JumpKind::NotJump) continue;
    const size_t to = instrs[in.target].orig_start / 2;
    if (unit_line[in.orig_start / 2] != unit_line[to]) entered[to] = true;
  }
  // The frame's set-up (3.11+): cells, free variables, the generator's creation and the
  // POP_TOP after it, RESUME. No probe goes in front of it.
  auto prologue_at = [&](size_t off) {
    if (t.minor < 11) return false;
    uint8_t op = op_at(off);
    if (op == 0) return false;
    if (op == t.RESUME || op == t.RETURN_GENERATOR || op == t.MAKE_CELL || op == t.COPY_FREE_VARS) return true;
    return op == t.POP_TOP && off >= 2 && op_at(off - 2) == t.RETURN_GENERATOR;
  };

  // An entry is cut where it is entered from elsewhere (3.10 keeps a `finally` body's
  // exception copy in the entry of the normal one).
  std::vector<LineEntry> cut;
  cut.reserve(entries.size());
  for (const LineEntry& e : entries) {
    LineEntry run = e;
    for (size_t u = e.start / 2 + 1; u < std::min(e.end / 2, units); ++u) {
      if (!starts[u] || !entered[u]) continue;
      run.end = 2 * u;
      cut.push_back(run);
      run.start = 2 * u;
    }
    run.end = e.end;
    cut.push_back(run);
  }

  std::unordered_set<size_t> used;
  std::optional<size_t> last;
  std::vector<InjectPoint> points;
  for (const LineEntry& e : cut) {
    if (!e.lineno || *e.lineno == 0) continue;
    const size_t line = *e.lineno;
    size_t o = e.start;
    if (o >= len) {
      log::error("j4", "Invalid line offset {} in line table entry for {}", o, line);
      continue;
    }
    uint8_t op = op_at(o);
    if (op != 0 && (op == t.END_FOR || op == t.END_SEND)) continue;
    if (op != 0 && op == t.CLEANUP_THROW) log::warn("j4", "CLEANUP_THROW starts a line! file={}:{}", path_, line);
    if (prologue_at(o)) {
      // The line's point follows the set-up within the same entry (3.12+ gives a one-line
      // function a single entry starting at RESUME).
      const size_t end = std::min(e.end, len);
      while (o < end && starts[o / 2] && prologue_at(o)) o += 2 * (1 + t.op_info[op_at(o)].caches);
      if (o >= end) continue;
    }
    if (used.contains(line)) {
      // A later entry of a line is probed only where the line starts again after another
      // line's instruction, or where a jump from another line or an exception handler
      // enters it: compiler copies (a `finally` body, a `return` after `try`) that may run
      // instead of the first one. Never inside caches.
      if (!starts[o / 2] || o == 0) continue;
      size_t pred = o / 2 - 1;
      while (pred > 0 && !starts[pred]) --pred;
      if (unit_line[pred] == line && !entered[o / 2]) continue;
    }
    used.insert(line);
    size_t moved = o;
    if (moved >= 2) {
      while (moved < len && op_at(moved - 2) == t.EXTENDED_ARG) moved += 2;
    }
    while (moved < len && !starts[moved / 2]) moved += 2;
    if (moved >= len) {
      log::error("j4", "Invalid line offset {} in line table entry for {}", o, line);
      continue;
    }
    if (last == moved) continue;
    last = moved;
    points.push_back({line, moved});
  }
  return points;
}

// The values `analysed` reads, by the point whose probe records each: the first point of the
// read's line, or the first point of all (the code object's entry) where line probes cannot
// stand for a read. That is so in a generator or coroutine (resumed in the middle of a line,
// perhaps in another test's span), and after 3.11 (from 3.12 on a jump target is no line start,
// so a line may be entered where no point is). Without any point nothing records them: then
// no span of this process stands for its line reads.
std::vector<std::vector<pgraph::SymbolCore*>> BytecodeInstrumentor::reads_by_point(
    PyObject* code, const py_source::CodeObject& analysed, std::span<const InjectPoint> points) const {
  std::vector<std::vector<pgraph::SymbolCore*>> out(points.size());
  if (analysed.reads.empty()) return out;
  if (points.empty()) {
    log::warn("j4", "{}: module-level values read by {} are recorded by no probe", path_, format_range(analysed));
    pgraph::line_reads_lost();
    return out;
  }
  OwnedRef co_flags = attr_of(code, "co_flags");
  const long f = PyLong_AsLong(co_flags.get());
  if (f == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
  constexpr long kResumable = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;
  const bool by_line = tables_.minor <= 11 && (f & kResumable) == 0;
  auto add = [&](size_t i, pgraph::SymbolCore* s) {
    if (std::find(out[i].begin(), out[i].end(), s) == out[i].end()) out[i].push_back(s);
  };
  for (const py_source::CodeObject::Read& r : analysed.reads) {
    bool placed = false;
    if (by_line) {
      const size_t line = analysed.source->get_line_col(pgraph::SourceOffset(r.offset)).line;
      // Every point of the line: a later one is where the line is entered again.
      for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].line != line) continue;
        add(i, r.symbol);
        placed = true;
      }
    }
    if (!placed) add(0, r.symbol);
  }
  return out;
}

OwnedRef BytecodeInstrumentor::instrument(PyObject* code, const py_source::CodeObject* analysed) {
  OwnedRef consts_obj = attr_of(code, "co_consts");
  if (!PyTuple_Check(consts_obj.get())) {
    PyErr_SetString(PyExc_TypeError, "co_consts is not a tuple");
    throw PyErrAlreadySet();
  }
  std::vector<const py_source::CodeObject*> children;
  if (analysed != nullptr) {
    for (auto it = analysed->children.iter(); it != std::default_sentinel; ++it) children.push_back(&**it);
  }
  std::vector<OwnedRef> consts;
  bool changed = false;
  size_t k = 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(consts_obj.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(consts_obj.get(), i);
    if (!PyCode_Check(item) || (tables_.minor >= 14 && is_annotate_thunk(item))) {
      consts.push_back(OwnedRef::borrow(item));
      continue;
    }
    changed = true;
    if (analysed == nullptr) {
      consts.push_back(instrument(item, nullptr));
    } else if (k < children.size()) {
      consts.push_back(instrument(item, children[k]));
      ++k;
    } else {
      OwnedRef first_line = attr_of(code, "co_firstlineno");
      log::error("j4", "Python code object more children than we detected, n={}: {}, expected_child_line={}", k,
                 format_range(*analysed), PyLong_AsLong(first_line.get()));
      PyErr_Clear();
      std::string tree;
      analysed->print_subtree(tree, "0");
      log::info("j4", "Code tree for module {}:\n{}", path_, tree);
      log::error("j4", "Python tree:\n{}", tree_dump(code));
      ++tree_mismatches_;
      pgraph::line_reads_lost();  // the reads of the unmatched ones are probed nowhere
      consts.push_back(OwnedRef::borrow(item));
    }
  }
  if (analysed != nullptr && k != children.size()) {
    for (size_t i = 0; i < children.size(); ++i) {
      log::debug("j4", "Expected code object #{}: {}", i, format_range(*children[i]));
    }
    log::warn("j4", "{} Unexpected code object children count, module={} expected={} actual={}",
              format_range(*analysed), path_, children.size(), k);
    ++tree_mismatches_;
    pgraph::line_reads_lost();
  }

  bool callable = false;
  if (analysed != nullptr) {
    callable = analysed->in_function;
  } else {
    OwnedRef flags = attr_of(code, "co_flags");
    long f = PyLong_AsLong(flags.get());
    if (f == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
    callable = (f & CO_OPTIMIZED) != 0;
  }
  if (instrument_bodies_ || callable) {
    std::vector<uint8_t> bytes = code_bytes_of(code);
    auto entries = decode_line_table(code);
    if (!entries) throw PyErrAlreadySet();
    std::vector<InjectPoint> points = find_inject_locations(bytes, *entries, exception_handlers(tables_, code));
    // An empty module has no line of its own, though 3.10 places its implicit return on line 1.
    if (analysed != nullptr && analysed->source->line_starts().empty()) points.clear();
    // Without a point of its own the code object still carries its instrumented children
    // (the copy below), so calling them records.
    std::vector<std::vector<pgraph::SymbolCore*>> reads;
    if (analysed != nullptr && callable) {
      reads = reads_by_point(code, *analysed, points);
    }
    if (!points.empty()) {
      std::vector<Injection> injections;
      for (size_t i = 0; i < points.size(); ++i) {
        uint32_t pos = static_cast<uint32_t>(points[i].line);
        pgraph::CodeUnit* unit = nullptr;
        if (analysed != nullptr) {
          const auto& starts = analysed->source->line_starts();
          if (points[i].line - 1 >= starts.size()) {
            throw InternalError(fmt::format("line {} is beyond the source of {} lines", points[i].line, starts.size()));
          }
          pos = starts[points[i].line - 1].value;
          auto found = analysed->unit_at_pos(pos);
          if (!found) {
            for (const pgraph::CodeUnit* u : analysed->units) {
              log::debug("j4", "Code unit: {}", format_pos(*analysed->source, u->start.value));
            }
            throw InternalError(fmt::format("Cannot find code unit for {}", format_pos(*analysed->source, pos)));
          }
          unit = *found;
        }
        uint8_t flags = (i == 0 ? PROBE_ENTRY : 0) | (callable ? PROBE_CALLABLE : 0);
        if (i < reads.size() && !reads[i].empty()) {
          injections.push_back(
              {{}, probes_.create_reading(unit, pos, flags | PROBE_READS, std::move(reads[i])), points[i].offset});
        } else {
          injections.push_back({{}, probes_.create(unit, pos, flags), points[i].offset});
        }
      }
      return instrument_injections(tables_, probes_.access(), code, bytes, std::move(consts), std::move(injections),
                                   callable);
    }
  }
  if (!changed) return OwnedRef::borrow(code);
  OwnedRef tuple = OwnedRef::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(consts.size()))));
  for (size_t i = 0; i < consts.size(); ++i) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), consts[i].release());
  OwnedRef replace = attr_of(code, "replace");
  OwnedRef kwargs = OwnedRef::steal(check_py(PyDict_New()));
  check_py(PyDict_SetItemString(kwargs.get(), "co_consts", tuple.get()));
  OwnedRef no_args = OwnedRef::steal(check_py(PyTuple_New(0)));
  return OwnedRef::steal(check_py(PyObject_Call(replace.get(), no_args.get(), kwargs.get())));
}

OwnedRef instrument_ctor(const InjectImports& tables, ProbeMaker& probes, PyObject* code, pgraph::CodeUnit* unit,
                         uint32_t unit_start, const pgraph::SourceFile* source) {
  std::vector<uint8_t> bytes = code_bytes_of(code);
  auto entries = decode_line_table(code);
  if (!entries) throw PyErrAlreadySet();
  BytecodeInstrumentor placement(tables, probes, source != nullptr ? source->path().string() : "", true);
  std::vector<InjectPoint> points =
      placement.find_inject_locations(bytes, *entries, exception_handlers(tables, code));
  if (points.empty()) {
    log::warn("j4", "No injection locations found for ctor at {}",
              source != nullptr ? format_pos(*source, unit_start) : std::to_string(unit_start));
    return OwnedRef::borrow(code);
  }
  OwnedRef consts_obj = attr_of(code, "co_consts");
  std::vector<OwnedRef> consts;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts_obj.get()); ++i) {
    consts.push_back(OwnedRef::borrow(PyTuple_GET_ITEM(consts_obj.get(), i)));
  }
  std::vector<Injection> injections;
  injections.push_back(
      {{}, probes.create(unit, unit_start, PROBE_ENTRY | PROBE_NO_LINE_HITS | PROBE_CALLABLE), points.front().offset});
  return instrument_injections(tables, probes.access(), code, bytes, std::move(consts), std::move(injections), true);
}

LineColRange get_code_linecol_range(PyObject* code) {
  OwnedRef positions = OwnedRef::steal(check_py(PyObject_CallMethod(code, "co_positions", nullptr)));
  OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(positions.get())));
  std::optional<std::pair<int64_t, int64_t>> start, end;
  while (PyObject* raw = PyIter_Next(it.get())) {
    OwnedRef item = OwnedRef::steal(raw);
    if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 4) continue;
    auto get = [&](Py_ssize_t i) -> std::optional<int64_t> {
      PyObject* v = PyTuple_GET_ITEM(raw, i);
      if (v == Py_None) return std::nullopt;
      long long n = PyLong_AsLongLong(v);
      if (n == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
      return n;
    };
    auto line = get(0), end_line = get(1), col = get(2), end_col = get(3);
    if (line && col) start = std::min(start.value_or(std::pair{*line, *col}), std::pair{*line, *col});
    if (end_line && end_col) end = std::max(end.value_or(std::pair{*end_line, *end_col}), std::pair{*end_line, *end_col});
  }
  if (PyErr_Occurred()) throw PyErrAlreadySet();
  LineColRange r;
  if (start) {
    r.line = start->first;
    r.col = start->second;
  } else {
    OwnedRef first = OwnedRef::steal(PyObject_GetAttrString(code, "co_firstlineno"));
    long v = first ? PyLong_AsLong(first.get()) : 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      v = 0;
    }
    r.line = v;
  }
  if (end) {
    r.end_line = end->first;
    r.end_col = end->second;
  }
  return r;
}

void dump_code_tree_to(PyObject* code, const std::string& path, std::string& out) {
  OwnedRef file = attr_of(code, "co_filename");
  const char* name = PyUnicode_AsUTF8(file.get());
  if (name == nullptr) throw PyErrAlreadySet();
  std::string file_name = name;
  LineColRange r = get_code_linecol_range(code);
  fmt::format_to(std::back_inserter(out), "{} CodeObject: File \"{}\", line {}, col {} until line {}, col {}\n", path,
                 file_name, r.line, r.col, r.end_line, r.end_col);
  OwnedRef types = OwnedRef::steal(check_py(PyImport_ImportModule("types")));
  OwnedRef code_type = attr_of(types.get(), "CodeType");
  OwnedRef consts = attr_of(code, "co_consts");
  OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(consts.get())));
  size_t j = 0;
  while (PyObject* raw = PyIter_Next(it.get())) {
    OwnedRef item = OwnedRef::steal(raw);
    if (check_py(PyObject_IsInstance(raw, code_type.get())) == 1) {
      dump_code_tree_to(raw, fmt::format("{}.{}", path, j++), out);
    }
  }
  if (PyErr_Occurred()) throw PyErrAlreadySet();
}

}  // namespace vorn::j4
