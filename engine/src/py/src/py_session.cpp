/*
 * Finds a session's Python modules by name, path or parent, creates them as source or binary
 * modules, and analyses new source modules at once. A lookup asks the tables first, then the
 * import directories and the loader. A source module is registered before it is parsed, because
 * the imports met in its parse come back as further lookups and a cyclic one must find it. A stack
 * of frames groups modules that import one another, and imports that have to wait are queued until
 * the outermost load ends. The session's re-entrant lock is here too.
 */
#include "py/py_session.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "py/module_names.h"

namespace vorn::py {

namespace fs = std::filesystem;
using live::ModuleError;
using lpath::LogicalPath;
using pgraph::ModuleCore;
using pgraph::ModuleInit;

namespace {

constexpr std::string_view kLog = "py::session";

bool is_project_root(lpath::LogicalRootRef root) { return root->is_project(); }

struct FileStat {
  bool is_file = false;
  bool is_dir = false;
};

// Unreadable metadata is neither a file nor a directory.
FileStat stat_path(const fs::path& p) {
  struct stat st;
  // stat follows symbolic links, so a link to a file counts as a file, and a dangling link as
  // nothing.
  if (::stat(p.c_str(), &st) != 0) return {};
  return {S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

bool is_file(const fs::path& p) { return stat_path(p).is_file; }

// Works on a copy, so the caller's init keeps its flags; bits are added and never cleared.
ModuleInit with_flags(ModuleInit init, uint8_t flags) {
  init.flags |= flags;
  return init;
}

// The part of `path` below the import directory `dir` (the whole path for the root itself).
std::optional<std::string_view> below_dir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return path;
  return env::path_below(path, dir);
}

// Cuts at the dots and checks part by part, the last one running to the end: "a.b" checks "a" and
// then "b". An empty part, as in "a..b", is checked as an empty string and not skipped.
bool all_parts_identifiers(std::string_view dotted) {
  size_t start = 0;
  while (true) {
    const size_t dot = dotted.find('.', start);
    if (!is_python_identifier(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// File names are bytes and need not be UTF-8, so the result can differ from the path. It serves
// for messages and module names; files are opened through the path itself.
std::string lossy(const fs::path& p) { return utf8_lossy(p.native()); }

}  // namespace

// ---- module references --------------------------------------------------------------------

pgraph::ModuleCore& PyModuleRef::core() const {
  if (PySourceModule* s = as_source()) return *s->core().inner;
  return as_binary()->core();
}

live::ModuleRef PyModuleRef::live() const {
  if (PySourceModule* s = as_source()) return live::ModuleRef::file(s->file.get());
  return live::ModuleRef::binary(&as_binary()->live);
}

// The module's slot in tarjan_stack while it is there, and none otherwise. It is returned by
// reference so that visit_tarjan_node can set and reset it for either kind of module.
std::optional<uint32_t>& PyModuleRef::tarjan_pos() const {
  if (PySourceModule* s = as_source()) return s->tarjan_pos;
  return as_binary()->tarjan_pos;
}

// Enters a new module into the session's tables. This has to happen before anything calls
// get_py_ref for it, since a core without an entry is fatal there. A nameless module is not bound
// to its parent, as it has no leaf name to be bound under.
void PyModuleRef::bind_parents(PySession& session, std::optional<PyModuleRef> parent) const {
  const ModuleCore& c = core();
  session.refs_by_core.insert_or_assign(&c, *this);
  if ((c.flags & pgraph::kModNoImportName) == 0) session.enter_name(c.name, *this);
  // Keeps the first module when two share a hash.
  if (PySourceModule* s = as_source()) session.live->file_modules.try_emplace(c.hash, s->file.get());
  if (parent && !c.name.empty()) live().bind_parent(*session.live, parent->live());
}

// ---- construction and tables ---------------------------------------------------------------

PySession::PySession(PySessionContext& ctx, std::unique_ptr<live::Session> l)
    : live(std::move(l)),
      settings(std::move(ctx.config)),
      default_loader(ctx.loader),
      current_loader(std::move(ctx.loader)),
      workspace_(ctx.workspace) {
  const auto& v = settings.venv.python_version;
  // Clamps before narrowing to eight bits: 300 becomes 255, where a bare cast would wrap it to 44.
  version = PyVersion{static_cast<uint8_t>(std::min<uint32_t>(v[0], 255)), static_cast<uint8_t>(std::min<uint32_t>(v[1], 255))};
}

PySession::~PySession() = default;

// Builds the session in a fixed order: the import directories are read from the context before the
// constructor moves its configuration away, and builtins is loaded last because the loader needs a
// finished session.
std::unique_ptr<PySession> PySession::create(PySessionContext ctx) {
  vorn::check(ctx.workspace != nullptr && ctx.loader != nullptr, "Python session without workspace or loader");
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
  for (const fs::path& d : ctx.config.venv.last_import_dirs) {
    std::error_code ec;
    // A relative directory is taken against the current working directory. If that cannot be
    // determined, this entry is skipped and the others still count.
    const fs::path abs = d.is_absolute() ? d : fs::absolute(d, ec);
    if (ec) {
      log::warn(kLog, "Skipping import dir {}: {}", lossy(d), ec.message());
      continue;
    }
    const LogicalPath lp = ctx.workspace->resolve_path(abs.native());
    dirs.push_box(pgraph::ImportDir{fs::path(lp.rel_path), lp.root});
  }
  std::unique_ptr<live::Session> l = live::Session::create(arena, std::move(ctx.live), std::move(dirs));
  std::unique_ptr<PySession> s(new PySession(ctx, std::move(l)));

  LoadResult r = s->current_loader->load_module(*s, "builtins");
  const PyModuleRef* m = std::get_if<PyModuleRef>(&r);
  if (m == nullptr) vorn::fatal(fmt::format("Cannot load builtins module: {}", std::get<live::Error>(r).what()));
  // Builtins must be a binary module, because builtins_ holds a binary pointer that
  // create_source_module hands to new file modules.
  vorn::check(!m->is_source(), "builtins module is a source module");
  vorn::check(s->builtins_ == nullptr, "builtins module already set");
  s->builtins_ = m->as_binary();
  return s;
}

// For cores that are known to be registered: a missing entry ends the process. Use find_module for
// a name that may be unknown.
PyModuleRef PySession::get_py_ref(const ModuleCore& core) const {
  auto it = refs_by_core.find(&core);
  if (it == refs_by_core.end()) vorn::fatal(fmt::format("no entry found for key: {}", core.display()));
  return it->second;
}

std::optional<PyModuleRef> PySession::find_module(std::string_view name) const {
  auto it = modules_by_name.find(name);
  if (it == modules_by_name.end()) return std::nullopt;
  return it->second;
}

// Goes from the hash to the file module and from the address of its core to the reference. Either
// step may find nothing, and both cases give null.
PySourceModule* PySession::get_source_module_by_hash(const pgraph::ModuleHash& hash) const {
  auto it = live->file_modules.find(hash);
  if (it == live->file_modules.end()) return nullptr;
  auto ref = refs_by_core.find(it->second->core->inner);
  return ref == refs_by_core.end() ? nullptr : ref->second.as_source();
}

// ---- module creation -----------------------------------------------------------------------

std::optional<PyModuleRef> PySession::bind_existing_module(const LogicalPath& path, const ModuleInit& init,
                                                           std::optional<PyModuleRef> parent) {
  // The path identifies a module, not the name. A second import of the same file under another
  // name gets the module already there, and the new name becomes one more entry for it.
  std::optional<pgraph::ModuleCoreRef> found = live->pgraph.find_module(path);
  if (!found) return std::nullopt;
  const PyModuleRef m = get_py_ref(*found->core());
  if ((init.flags & pgraph::kModNoImportName) == 0 && !modules_by_name.contains(init.name))
    enter_name(arena().intern_str(init.name), m);
  if (parent && !m.name().empty()) {
    log::debug(kLog, "binding existing module {} as child: {}.{}", path.display(), parent->name(),
               m.core().leaf_name());
    m.live().bind_parent(*live, parent->live());
  }
  return m;
}

// Creates, registers and analyses a source module. When it returns, the module's own parse is
// done, but in an import cycle the module may still be on the stack, waiting for the other
// members.
ModuleResult PySession::create_source_module(const ModuleInit& init, const LogicalPath& path, const fs::path& abs,
                                             std::optional<PyModuleRef> parent) {
  // Files of roots that are not instrumented are not read; such a module is represented as binary.
  if (!workspace_->should_instrument_python_root(path.root)) return create_binary_module(init, path, std::nullopt, parent);
  if (auto m = bind_existing_module(path, init, parent)) return *m;
  std::optional<pgraph::SourceFile> source;
  try {
    source = pgraph::SourceFile::create(abs);
  } catch (const vorn::Error& e) {
    // An unreadable file is an ordinary lookup failure. It is returned without going through
    // cache_failure, so a later lookup tries the file again.
    return ModuleError::not_found("create_source_module", fmt::format("{}: {}", lossy(abs), e.message()));
  }
  if (!is_project_root(path.root))
    vorn::fatal(fmt::format("FileModule must be in a project: {}: {} in {}", init.name, path.rel_path, path.root.display()));
  graph_serde::StableAlloc& a = arena();
  const pgraph::ModuleHash hash = pgraph::ModuleHash::create(*path.root, path.rel_path, source->text());
  ModuleCore core = ModuleCore::create(a, ModuleInit::with_alloc(init, a), path.to_owned(), hash);
  log::trace(kLog, "Creating source mod: {}: {}", core.name, path.display());
  const std::string file_name = lossy(fs::path(path.rel_path).filename());
  const std::string_view fname = file_name;
  // "x_test.py", "test_x.py" and "conftest.py" get the flag; "testing.py" does not, since the
  // underscore is part of the prefix.
  if ((fname.size() > 7 && fname.ends_with("_test.py")) || fname.starts_with("test_") || fname == "conftest.py")
    core.flags |= pgraph::kModTest;

  auto file = live::FileModule::create(*live, std::move(*source), std::move(core), builtins_ ? &builtins_->live : nullptr);
  // Taken before `file` is moved into the PySourceModule below. The object itself stays where it
  // is, so the pointer remains good for the code object and for the bindings.
  live::FileModule* fm = file.get();
  auto sm = std::make_unique<PySourceModule>(PySourceModule{
      std::move(file), this, std::nullopt, CodeObject(a, &fm->source, 0, 0, 0, false), {}, 1});
  PySourceModule* m = sm.get();
  // The session owns the module from here on. The vector holds pointers, so modules created by
  // nested loads can make it grow without moving this one.
  source_modules.push_back(std::move(sm));
  const PyModuleRef ref{m};
  ref.bind_parents(*this, parent);
  live->pgraph.add_module(pgraph::ModuleCoreRef::source(fm->core));

  const pgraph::SourceOffset zero(0);
  // Names the interpreter puts into a module itself. They are bound at offset 0, ahead of the
  // parse, so that they exist before the module's first statement.
  for (std::string_view n : {"__file__", "__dict__", "__name__"})
    fm->scope.bind_sym(*live, false, n, live::SymbolBinding::value(false), zero);
  if (file_name == "__init__.py") fm->scope.bind_sym(*live, false, "__path__", live::SymbolBinding::value(false), zero);

  // Comes last: the parse may import this same module again through a cycle, and that lookup has
  // to find the entries made above.
  visit_tarjan_node(ref);
  return ref;
}

// Creates a module that is known but not parsed: it gets no import-order visit, and without a
// given hash it carries a default one.
PyModuleRef PySession::create_binary_module(const ModuleInit& init, const LogicalPath& path,
                                            std::optional<pgraph::ModuleHash> hash, std::optional<PyModuleRef> parent) {
  if (auto m = bind_existing_module(path, init, parent)) return *m;
  const bool named = path.root == lpath::LogicalRootRegistry::get().named_root();
  if (named && hash) {
    // A module of the named root has no file behind it, so a hash given for it is reported and
    // dropped.
    log::error(kLog, "Named module {} cannot have a content hash", init.name);
    hash.reset();
  }
  graph_serde::StableAlloc& a = arena();
  ModuleCore core = ModuleCore::create(a, ModuleInit::with_alloc(init, a), path.to_owned(), hash.value_or(pgraph::ModuleHash{}));
  log::trace(kLog, "Creating binary mod: {}: {}", core.name, path.display());
  // Named modules count as registered from the start; others have to exist on disk. A module made
  // from a path that does not exist still gets a reference, but is not passed to add_module.
  bool registered = named;
  if (!named) {
    if (std::optional<fs::path> abs = workspace_->try_abs_path(path)) {
      struct stat st;
      if (::stat(abs->c_str(), &st) == 0) {
        registered = true;
        // Marks a directory inside a project. When a name is later missing from such a module,
        // add_import_from treats it as broken and not as an external attribute.
        if (is_project_root(path.root) && S_ISDIR(st.st_mode)) core.flags |= pgraph::kModProjectDir;
      }
    }
  }
  ModuleCore* c = live->pgraph.add_bin_module(std::move(core));
  binary_modules.push_back(std::make_unique<PyBinaryModule>(PyBinaryModule{live::BinaryModule{c, {}}, this, std::nullopt}));
  const PyModuleRef ref{binary_modules.back().get()};
  ref.bind_parents(*this, parent);
  if (registered) live->pgraph.add_module(pgraph::ModuleCoreRef::binary(c));
  return ref;
}

// ---- import-order walk ---------------------------------------------------------------------

void PySession::visit_tarjan_node(PyModuleRef m) {
  // Must be computed before the push below. A load made while another is on the stack, while
  // modules are pending or during finalizing is nested, and leaves the final step to the outer
  // one.
  const bool outermost = tarjan_stack.empty() && pending_modules.empty() && !finalizing_;
  const uint32_t i = next_tarjan_index++;
  // The position is the slot in the stack, while the index comes from a counter that never goes
  // back. The two differ as soon as earlier modules have been popped.
  m.tarjan_pos() = static_cast<uint32_t>(tarjan_stack.size());
  tarjan_stack.push_back({m, i, i});

  // Counts nested analyses, this one included; ImportRouter compares it with the cap.
  ++live->analysis_depth;
  if (PySourceModule* s = m.as_source()) {
    s->file->state = live::ModuleState::Parsing;
    s->parse_source();
    // The interpreter may have started running the module meanwhile (a hook met by a nested
    // load): that state stays.
    if (s->file->state == live::ModuleState::Parsing) s->file->state = live::ModuleState::OnTarjanStack;
  }
  --live->analysis_depth;

  vorn::check(!tarjan_stack.empty(), "Tarjan stack empty after a visit");
  // Tests the top frame, which need not be this module's own. If A (index 0) imports B (index 1)
  // and B imports A, B's lowlink falls to 0 and B stays on the stack. When A ends, the top is B
  // with lowlink 0, which equals A's index, so both are popped together.
  if (tarjan_stack.back().lowlink == i) {
    std::vector<PyModuleRef> scc;  // pop order
    while (true) {
      TarjanFrame f = tarjan_stack.back();
      tarjan_stack.pop_back();
      // Frames leave only from the top, so the positions of the remaining modules stay correct. A
      // cleared position tells import_module that the module's group is complete.
      f.module.tarjan_pos().reset();
      scc.push_back(f.module);
      if (f.index == i) break;
    }
    if (scc.size() > 5) log::warn(kLog, "Circular imports: {} modules in SCC", scc.size());
    if (scc.size() > 1 && log::enabled(log::Level::Debug)) {
      std::string list;
      // Pop order is the reverse of load order, so walking backwards lists the modules as they
      // were loaded.
      for (auto it = scc.rbegin(); it != scc.rend(); ++it) {
        if (!list.empty()) list += "\n  ";
        if (PySourceModule* s = it->as_source())
          list += fmt::format("{} {}", std::string(2 * s->file->analysis_depth, ' '), s->name());
        else
          list += fmt::format("  [cython] {}", it->core().display());
      }
      log::debug(kLog, "Circular imports resolved ({} nodes): {}", scc.size(), list);
    }
    for (const PyModuleRef& member : scc) {
      // Binary modules have no analysis state to advance.
      PySourceModule* s = member.as_source();
      if (s == nullptr) continue;
      const live::ModuleState st = s->file->state;
      if (st == live::ModuleState::Executing || st == live::ModuleState::FailedExec ||
          st == live::ModuleState::FinishedExec) {
        // Execution has moved on from analysis, so the state is left alone; setting CodeLoaded
        // here would lose the fact that the module has run.
        log::warn(kLog, "Module executed before its import cycle's analysis completed, keeping state {}: {}", st,
                  s->name());
      } else if (st == live::ModuleState::OnTarjanStack) {
        s->file->state = live::ModuleState::CodeLoaded;
      } else {
        vorn::fatal(fmt::format("Import cycle completed with a member in state {}: {}", st, s->name()));
      }
      // Pending modules outlive their frames. They also keep `outermost` false for loads that
      // start before the final step has cleared them.
      pending_modules.push_back(s);
    }
  }
  if (outermost) finalize_pending_analysis();
}

void PySession::finalize_pending_analysis() {
  if (!tarjan_stack.empty()) {
    log::warn(kLog, "Module load stack not empty after loading:");
    for (const TarjanFrame& f : tarjan_stack) {
      if (PySourceModule* s = f.module.as_source())
        log::info(kLog, "  {}", s->file->format_range(s->stmt_range.start, s->stmt_range.end));
      else
        log::info(kLog, "  [cython] {}", f.module.core().display());
    }
  }
  // Binding the queued imports can load more modules. With the flag set, those visits do not start
  // a second final step inside this one.
  finalizing_ = true;
  struct Reset {
    bool& flag;
    // The destructor clears the flag on every way out, exceptions included.
    ~Reset() { flag = false; }
  } reset{finalizing_};
  // Binding may queue further imports, so both queues are swapped out and the loop runs until a
  // round adds nothing. Within a round plain imports go first, so the modules they load are there
  // when from-imports look up names.
  while (!deferred_imports.empty() || !deferred_from_imports.empty()) {
    std::vector<DeferredImport> imports = std::exchange(deferred_imports, {});
    std::vector<DeferredImport> from_imports = std::exchange(deferred_from_imports, {});
    for (const DeferredImport& d : imports) bind_import(d, true);
    for (const DeferredImport& d : from_imports) bind_import(d, true);
  }
  // Runs after the queues are empty, when the symbols bound by deferred imports are in place.
  live->handle_loaded_scc();
  // Usage resolution of each completed module joins here; nothing of the pass outlives it.
  pending_modules.clear();
}

// ---- analysis of one module ------------------------------------------------------------------

namespace {

// Hands the pass's import statements to binding: now, or at the end of the outermost load
// when the analyzer defers them or the analysis nesting reached its cap.
class ImportRouter : public ImportSink {
 public:
  explicit ImportRouter(PySourceModule& m) : m_(m) {}
  void on_import(ImportStmt stmt, BlockState state, pgraph::CodeUnit& unit) override {
    PySession& s = *m_.session;
    // Set even for a statement that is dropped below: finalize_pending_analysis prints this range
    // when the stack is not empty.
    m_.stmt_range = stmt.range;
    // A plain import in these two states is neither loaded nor bound. A from-import goes on:
    // deferred under TypeChecking, and at once under Annotation unless the cap is reached.
    if (!stmt.from && (state == BlockState::TypeChecking || state == BlockState::Annotation)) return;
    const bool deferred = state == BlockState::FunctionBody || state == BlockState::MainBlock ||
                          (stmt.from && state == BlockState::TypeChecking);
    // The depth already includes the module being parsed. With a cap of 1 even the outermost
    // module's imports are deferred, and with a cap of 2 it may load directly while the modules it
    // loads may not.
    const bool capped = s.live->analysis_depth >= s.max_analysis_depth;
    // The statement is moved into the record, so the code below must read d.stmt. The record keeps
    // plain pointers to the module and the unit, both of which must live until the queues are
    // emptied.
    DeferredImport d{std::move(stmt), &m_, &unit, state};
    if (!deferred && !capped) {
      s.bind_import(d, false);
    } else if (d.stmt.from) {
      s.deferred_from_imports.push_back(std::move(d));
    } else {
      s.deferred_imports.push_back(std::move(d));
    }
  }

 private:
  PySourceModule& m_;
};

}  // namespace

// Runs the analysis pass with a router as import sink, so imports load other modules while this
// pass is still under way. A refused parse is logged and still handed to the analyzer.
void PySourceModule::parse_source() {
  ParsedModule parsed = session->parser.parse(file->source.text());
  if (!parsed.ok())
    log::error(kLog, "{}: Failed to parse module: {}",
               file->format_range(pgraph::SourceOffset(0), file->core->size), refusal_text(parsed.refusal()));
  ImportRouter router(*this);
  AnalysisModule am{session->arena(), *file->core, file->source, root, session->version, next_code_number, &router};
  {
    AstAnalyzer analyzer(am);
    analyzer.visit_ast(parsed);
  }
  // The pass counts in its own copy. Writing it back lets later code objects of the module
  // continue the numbering.
  next_code_number = am.next_code_number;
}

// Looks a module up on behalf of this one and records the link for the import-order walk. An empty
// name is looked up with the flag that keeps it out of the name table.
std::variant<PyModuleRef, ModuleError> PySourceModule::import_module(std::string_view dotted) {
  const ModuleInit init{dotted, core().inner->env, static_cast<uint8_t>(dotted.empty() ? pgraph::kModNoImportName : 0)};
  ModuleResult r = session->get_module_by_name(init);
  if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) {
    // A position means the module is still on the stack, so this import closes or joins a cycle.
    // Its lowlink is passed to the top frame if lower: where it is 0 and the top has 1, the top
    // gets 0 and is not popped before frame 0.
    if (const std::optional<uint32_t>& pos = m->tarjan_pos()) {
      auto& stack = session->tarjan_stack;
      const uint32_t low = stack[*pos].lowlink;
      if (low < stack.back().lowlink) stack.back().lowlink = low;
    }
  }
  return r;
}

// Marks the start of execution. An unexpected state is only logged, and execution is recorded all
// the same.
void PySourceModule::start_exec(std::string_view name) {
  const live::ModuleState st = file->state;
  switch (st) {
    case live::ModuleState::CodeLoaded: break;
    case live::ModuleState::FailedExec: log::debug(kLog, "Retry exec failed module {}", this->name()); break;
    case live::ModuleState::FinishedExec:
      // `name` is what the caller runs the module as; this->name() is the name it was resolved
      // under.
      if (name != this->name())
        log::warn(kLog, "Reloading module {} under conflicting name {}", this->name(), name);
      else
        log::warn(kLog, "Reloading module: {}", this->name());
      break;
    default: log::warn(kLog, "Starting module exec in unexpected state {}: {}", st, this->name()); break;
  }
  // Only a first run or a retry after a failure starts with empty collectors. A reload of a
  // finished module keeps what its units have collected.
  if (st == live::ModuleState::CodeLoaded || st == live::ModuleState::FailedExec) {
    for (size_t i = 0; i < core().units.len(); ++i) {
      pgraph::CodeUnit& u = **core().units.get(i);
      if (u.collector) (**u.collector).clear();
    }
  }
  file->state = live::ModuleState::Executing;
  session->live->executed_modules.insert(core().inner->hash);
}

// ---- import binding of module names ------------------------------------------------------------

namespace {

// Serves one import statement for one bind_import call and refers to the session and the statement
// without owning them. Looking up a module and binding its name are separate steps, so an import
// inside a function can do the first without the second.
struct Binder {
  PySession& s;
  const DeferredImport& d;
  bool deferred;

  live::FileModule& file() const { return *d.module->file; }
  std::string location() const { return file().format_range(d.stmt.range.start, d.stmt.range.end); }

  // Imports inside functions load their modules; their names belong to the function's scope,
  // which the names binding pass gives them.
  bool binds() const { return d.state != BlockState::FunctionBody; }

  // Gives null when the statement sits in a function body; a caller that needs the symbol has to
  // test for that.
  live::Symbol* bind(std::string_view name, live::SymbolBinding b, pgraph::SourceOffset pos) {
    if (!binds()) return nullptr;
    live::Scope& scope = file().scope;
    live::Symbol& sym = scope.bind_sym(*s.live, deferred, name, std::move(b), pos);
    if (d.state != BlockState::Top) sym.flags &= static_cast<uint8_t>(~live::kSymTopLevel);
    // Only module-level symbols are entered as assigned by the statement's unit.
    if (scope.module_level) d.unit->add_assigned(sym.core);
    return &sym;
  }

  // `import a.b.c` loads a.b.c and records the edge to it, yet binds only `a`. `import a.b.c as x`
  // binds x to a.b.c. A failed import binds its name as broken, so later uses still find a symbol.
  void import() {
    const pgraph::SourceOffset pos = d.stmt.range.start;
    for (const ImportAlias& alias : d.stmt.aliases) {
      ModuleResult r = d.module->import_module(alias.name);
      live::SymbolBinding b = live::SymbolBinding::broken();
      if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) {
        s.live->pgraph.add_import(*d.module->core().inner, m->core());
        b = live::SymbolBinding::module(m->live());
      } else if (d.state == BlockState::Top) {
        log::error(kLog, "{} Cannot import module {}: {}", location(), alias.name, std::get<ModuleError>(r));
      }
      if (alias.as_name) {
        bind(*alias.as_name, std::move(b), pos);
      } else if (const size_t dot = alias.name.find('.'); dot != std::string::npos) {
        const std::string_view top = std::string_view(alias.name).substr(0, dot);
        // A second lookup, this time for the first part alone. The edge recorded above is for the
        // full name, so this module gets a binding but no edge here.
        ModuleResult r2 = d.module->import_module(top);
        if (const PyModuleRef* m2 = std::get_if<PyModuleRef>(&r2)) {
          bind(top, live::SymbolBinding::module(m2->live()), pos);
        } else {
          if (std::holds_alternative<PyModuleRef>(r))
            log::error(kLog, "Unexpected: top-level not found but child module found: {}", alias.name);
          bind(top, live::SymbolBinding::broken(), pos);
        }
      } else {
        bind(alias.name, std::move(b), pos);
      }
    }
  }

  // The module a from-import names; none when the dots climb above the top-level package.
  std::optional<std::string> from_module_name() const {
    if (d.stmt.level == 0) return d.stmt.module.value_or("");
    std::string_view pkg = d.module->core().inner->package_name();
    // The first dot stands for the package itself. From package "a.b.c", level 3 strips twice and
    // leaves "a"; level 4 meets "a" without a dot and gives none.
    for (uint32_t i = 1; i < d.stmt.level; ++i) {
      const size_t dot = pkg.rfind('.');
      if (dot == std::string_view::npos) return std::nullopt;
      pkg = pkg.substr(0, dot);
    }
    std::string name(pkg);
    // Joins with a dot only when a package is left: "a" and "m" give "a.m", while an empty package
    // gives "m".
    if (d.stmt.module) name = name.empty() ? *d.stmt.module : fmt::format("{}.{}", name, *d.stmt.module);
    return name;
  }

  void import_from() {
    const std::optional<std::string> name = from_module_name();
    std::optional<ModuleResult> r;
    if (name) {
      r = d.module->import_module(*name);
    } else {
      // The message rebuilds the statement's spelling, so level 3 with module "m" reads "...m".
      r = ModuleError::not_found("relative import beyond top-level package",
                                 fmt::format("{}{}", std::string(d.stmt.level, '.'), d.stmt.module.value_or("")));
    }
    // Refers into r, which has to stay unchanged while the aliases are bound.
    const PyModuleRef* m = std::get_if<PyModuleRef>(&*r);
    if (m == nullptr && d.state == BlockState::Top)
      log::error(kLog, "{} Cannot import from module {}: {}", location(), name.value_or(""), std::get<ModuleError>(*r));
    for (const ImportAlias& alias : d.stmt.aliases) {
      if (alias.name == "*") continue;  // star imports bind through the names binding pass
      const std::string_view target = alias.as_name ? std::string_view(*alias.as_name) : std::string_view(alias.name);
      if (m == nullptr) {
        bind(target, live::SymbolBinding::broken(), alias.start);
        continue;
      }
      add_import_from(target, *m, alias.name);
    }
  }

  // Looks first for a name the module already holds, then for a child module, and only then
  // settles on a fallback. In a cycle the module may be half parsed, so the first step sees just
  // what has been bound so far.
  void add_import_from(std::string_view target, PyModuleRef r, std::string_view name) {
    const pgraph::SourceOffset pos = d.stmt.range.start;
    if (PyBinaryModule* bin = r.as_binary()) {
      if (auto it = bin->live.members.find(name); it != bin->live.members.end()) {
        // The binding is copied as it stands now; no link to the member is kept.
        bind(target, it->second, pos);
        return;
      }
    } else {
      live::FileModule& rf = *r.as_source()->file;
      if (auto it = rf.scope.defs.find(name); it != rf.scope.defs.end()) {
        live::Symbol& y = *it->second;
        if (&rf == &file() && y.binding.get<live::SymbolBinding::Module>() == nullptr)
          log::warn(kLog, "{}: module importing name from itself: {}.{}", location(), rf.name(), name);
        live::Symbol* t = bind(target, live::SymbolBinding::from_symbol(y), pos);
        // t is null for an import inside a function. The core comparison keeps a name that a
        // module imports from itself from being linked to itself.
        if (t && t->scope->module_level && y.scope->module_level && t->core != y.core) t->core->add_alias_target(y.core);
        return;
      }
    }
    // A module outside the projects comes back as its own child unless it is a leaf, so the name
    // is then bound to that module.
    ModuleResult c = s.get_child_module(r, name, std::nullopt);
    if (const PyModuleRef* cm = std::get_if<PyModuleRef>(&c)) {
      bind(target, live::SymbolBinding::module(cm->live()), pos);
    } else if (PySourceModule* rs = r.as_source()) {
      // The name may still be defined later in a cycle, so the import is recorded as pending.
      // Without a symbol, as in a function body, there is nothing to record. The flag at the end
      // says whether the statement was at top level.
      if (live::Symbol* t = bind(target, live::SymbolBinding::broken(), pos))
        s.live->pending_imports.push_back(live::PendingImport{t, rs->file.get(), s.arena().intern_str(name),
                                                              d.stmt.range, d.state == BlockState::Top});
    } else if ((r.core().flags & pgraph::kModProjectDir) != 0) {
      // A project directory has no attributes beyond its child modules, so the missing name is an
      // error here and not an unknown attribute.
      if (d.state == BlockState::Top)
        log::error(kLog, "{}: Imported symbol not found: {}.{}", location(), r.name(), name);
      bind(target, live::SymbolBinding::broken(), pos);
    } else {
      // The name is interned because the binding stays in use after the statement's own strings
      // are gone.
      bind(target, live::SymbolBinding{live::SymbolBinding::ExternalAttr{&r.core(), s.arena().intern_str(name)}}, pos);
    }
  }
};

}  // namespace

// Called at once by ImportRouter with `deferred` false, or from the final step with it true; the
// flag is passed on to bind_sym.
void PySession::bind_import(const DeferredImport& imp, bool deferred) {
  Binder b{*this, imp, deferred};
  if (imp.stmt.from) b.import_from();
  else b.import();
}

// ---- resolution ------------------------------------------------------------------------------

namespace {
uint32_t dots(std::string_view name) { return static_cast<uint32_t>(std::count(name.begin(), name.end(), '.')); }
}  // namespace

// The first module entered under a name keeps it. The dot count is raised only for a new entry,
// and get_module_by_name relies on it being at least that of any name in the table.
void PySession::enter_name(std::string_view interned, PyModuleRef m) {
  if (modules_by_name.try_emplace(interned, m).second) max_known_dots_ = std::max(max_known_dots_, dots(interned));
}

// Remembers a failed name so that later lookups return without touching the file system. The dots
// are counted before the name is moved into the cache.
ModuleResult PySession::cache_failure(std::string name, ModuleError e) {
  max_known_dots_ = std::max(max_known_dots_, dots(name));
  result_cache.insert_or_assign(std::move(name), e);
  return e;
}

// Python specs can carry an origin that is no path, such as "built-in". An origin is used only if
// it exists on disk; otherwise the name decides.
ModuleResult PySession::get_module_by_spec(const std::optional<fs::path>& origin, const ModuleInit& init) {
  if (origin) {
    std::error_code ec;
    const fs::path abs = fs::absolute(*origin, ec);
    struct stat st;
    if (!ec && ::stat(abs.c_str(), &st) == 0) return get_module_by_path(workspace_->resolve_path(abs.native()), init);
  }
  return get_module_by_name(init);
}

// Only a regular file receives the extra flags and goes on as source. Anything else, such as a
// namespace directory, becomes a binary module with the flags of init alone.
ModuleResult PySession::create_found(const fs::path& abs, const ModuleInit& init, uint8_t extra_flags,
                                     std::optional<PyModuleRef> parent) {
  const LogicalPath lp = workspace_->resolve_path(abs.native());
  if (is_file(abs)) return create_source_module(with_flags(init, extra_flags), lp, abs, parent);
  return create_binary_module(init, lp, std::nullopt, parent);
}

// Resolves a dotted name from the deepest known prefix downwards. With "a" known, "a.b.c" needs
// only the child lookups for "b" and "c". Failures remembered in result_cache end the search
// early.
ModuleResult PySession::get_module_by_name(const ModuleInit& init_in) {
  const std::string_view full = init_in.name;
  if (!is_lookup_name(full)) return ModuleError::not_found("get_module_by_name", std::string(full));
  if (auto m = find_module(full)) return *m;
  if (auto it = result_cache.find(std::string(full)); it != result_cache.end()) return it->second;

  // The deepest prefix already known; the components below it are resolved one by one.
  std::vector<std::string_view> prefixes;  // full name first
  // "a.b.c" yields "a.b.c", "a.b" and "a". The entries are views into the caller's name, which has
  // to stay alive during the call.
  for (std::string_view p = full;;) {
    prefixes.push_back(p);
    const size_t dot = p.rfind('.');
    if (dot == std::string_view::npos) break;
    p = p.substr(0, dot);
  }
  std::optional<PyModuleRef> cur;
  size_t k = prefixes.size();  // prefixes[k..] are resolved
  // prefixes[j] has size - 1 - j dots; no table holds a name with more than the most seen.
  const size_t first = std::max<size_t>(1, prefixes.size() - 1 - std::min<size_t>(max_known_dots_, prefixes.size() - 1));
  // Starts at 1 or later because the full name was checked above. With three prefixes and at most
  // 0 dots seen, it starts at 2 and tries only "a"; with 1 dot seen it starts at 1.
  for (size_t j = first; j < prefixes.size(); ++j) {
    if (auto m = find_module(prefixes[j])) {
      cur = *m;
      k = j;
      break;
    }
    if (auto it = result_cache.find(std::string(prefixes[j])); it != result_cache.end()) {
      // A prefix known to fail decides for everything below it: if "a" failed, so does "a.b".
      if (std::holds_alternative<ModuleError>(it->second)) return it->second;
      cur = std::get<PyModuleRef>(it->second);
      k = j;
      break;
    }
  }
  // Interned only when a module is created under the name.
  auto init_for = [&](size_t j) { return j == 0 ? init_in : ModuleInit{prefixes[j], init_in.env, 0}; };
  if (!cur) {
    // A top-level name: the project import directories, then the binary loader.
    k = prefixes.size() - 1;
    const ModuleInit top = init_for(k);
    const std::string_view name = top.name;
    std::optional<ModuleResult> found;
    std::optional<fs::path> namespace_dir;
    // The first directory that holds the module wins, and a found result ends the loop. That
    // result may itself be an error, as for a file that cannot be read; then the loader is not
    // asked either.
    for (size_t i = 0; i < top.env->import_path.len() && !found; ++i) {
      const pgraph::ImportDir& dir = **top.env->import_path.get(i);
      if (!is_project_root(dir.source_root)) continue;
      std::optional<fs::path> d = workspace_->try_abs_path(LogicalPath{dir.source_root, dir.rel_path.native()});
      if (!d) continue;
      const fs::path pkg = *d / name / "__init__.py";
      const fs::path plain = *d / fmt::format("{}.py", name);
      // Within one directory a package wins over a plain module of the same name, as in Python.
      if (is_file(pkg)) {
        if (is_file(plain)) log::warn(kLog, "Both __init__.py and {}.py exist for module: {}", name, lossy(*d / name));
        found = create_found(pkg, top, 0, std::nullopt);
      } else if (is_file(plain)) {
        // A plain module cannot have children, and the leaf flag lets get_child_module refuse them
        // without searching.
        found = create_found(plain, top, pgraph::kModLeaf, std::nullopt);
      } else if (!namespace_dir && stat_path(*d / name).is_dir) {
        // Only remembered, and only the first one: a regular module in a later directory, or one
        // the loader knows, takes precedence over a namespace package.
        namespace_dir = *d / name;
      }
    }
    if (!found) {
      LoadResult r = current_loader->load_module(*this, name);
      if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) found = *m;
    }
    if (!found && namespace_dir) {
      log::debug(kLog, "Namespace package: {} at {}", name, lossy(*namespace_dir));
      found = create_found(*namespace_dir, top, 0, std::nullopt);
    }
    // Reached when the directories, the loader and the namespace directory have all given nothing.
    // The loader's own error is replaced by a plain not-found, which is cached.
    if (!found) found = cache_failure(std::string(name), ModuleError::not_found("get_module_by_name", std::string(name)));
    if (!std::holds_alternative<PyModuleRef>(*found)) return *found;
    cur = std::get<PyModuleRef>(*found);
  }
  while (k > 0) {
    // Below a module outside the projects every child lookup gives the module itself.
    if (!is_project_root(cur->core().root)) return *cur;
    --k;
    // With "a" resolved in "a.b.c", k is 2: the first round looks up "b" under the name "a.b", the
    // second "c" under the full name, for which init_for returns the caller's own init.
    const std::string_view p = prefixes[k];
    ModuleResult r = get_child_module(*cur, p.substr(p.rfind('.') + 1), init_for(k));
    if (!std::holds_alternative<PyModuleRef>(r)) return r;
    cur = std::get<PyModuleRef>(r);
  }
  return *cur;
}

ModuleResult PySession::get_child_module(PyModuleRef parent, std::string_view leaf,
                                         const std::optional<ModuleInit>& init_in) {
  const ModuleCore& pc = parent.core();
  // The leaf test comes before the root test, so a leaf outside the projects reports not found,
  // while other modules there stand for their own children.
  if ((pc.flags & pgraph::kModLeaf) != 0) return ModuleError::not_found("get_child_module::is_leaf", std::string(leaf));
  if (!is_project_root(pc.root)) return parent;
  // A name the parent has bound to a module wins over the file system; a package can bind a child
  // name to a module stored elsewhere. Other kinds of binding are ignored.
  if (std::optional<live::SymbolBinding> b = parent.live().resolve_sym(leaf)) {
    if (const auto* m = b->get<live::SymbolBinding::Module>()) return get_py_ref(*m->module.core());
  }
  ModuleInit init;
  if (init_in) {
    init = *init_in;
  } else {
    const std::string name = pc.name.empty() ? std::string(leaf) : fmt::format("{}.{}", pc.name, leaf);
    // `name` is local to this block, so init needs a copy in the arena.
    init = ModuleInit::with_alloc(ModuleInit{name, pc.env, 0}, arena());
  }
  // Names that would reach the file system as paths find nothing.
  if (leaf.empty() || leaf.find('/') != std::string_view::npos || leaf.find('\0') != std::string_view::npos ||
      leaf == "." || leaf == "..")
    return ModuleError::not_found("get_child_module", std::string(init.name));
  const lpath::LogicalPath pkg = pc.package_path();
  if (std::optional<fs::path> p = workspace_->try_abs_path(pkg)) {
    // Candidates are tried in a fixed order: package, plain module, extension files, Cython
    // sources, bare directory, and last the loader's origin. The suffixes are appended to the
    // string form, so a leaf keeps its full name.
    const fs::path d = *p / leaf;
    const std::string ds = d.native();
    if (is_file(d / "__init__.py")) return create_found(d / "__init__.py", init, 0, parent);
    if (is_file(ds + ".py")) return create_found(ds + ".py", init, pgraph::kModLeaf, parent);
    for (const std::string& ext : settings.venv.bin_exts)
      if (is_file(ds + "." + ext)) return create_found(ds + "." + ext, init, 0, parent);
    // If both files exist, the .pyx one is taken.
    for (const char* ext : {".pyx", ".pxd"}) {
      const fs::path f = ds + ext;
      if (is_file(f))
        return create_binary_module(init, workspace_->resolve_path(f.native()), std::nullopt, parent);
    }
    if (stat_path(d).is_dir) return create_found(d, init, 0, parent);
    // Covers children that the loader can place although no file of the expected name lies in the
    // package directory.
    if (std::optional<fs::path> origin = current_loader->find_module_origin(*this, init.name, *p)) {
      log::debug(kLog, "Found child module by origin: {}: {}", init.name, lossy(*origin));
      return get_module_by_path(workspace_->resolve_path(origin->native()), init);
    }
  }
  // Only a full search ends up in the cache; the early refusals above are cheap to repeat and are
  // returned uncached.
  return cache_failure(std::string(init.name), ModuleError::not_found("get_child_module", std::string(init.name)));
}

// Finds or creates the module of a file and works out its name. The sources are tried in order: a
// module already at the path, a known parent, the import directories, the nearest directory
// without __init__.py, and finally the hint or no name at all.
ModuleResult PySession::get_module_by_path(const LogicalPath& path, const std::optional<ModuleInit>& hint_in) {
  std::optional<ModuleInit> hint = hint_in;
  if (path.root == lpath::LogicalRootRegistry::get().named_root()) {
    log::error(kLog, "Named module path cannot be resolved by path: {} (hint={})", path.display(),
               hint ? hint->name : std::string_view("<none>"));
    return ModuleError::not_found("get_module_by_path: named module path", path.display());
  }
  // Every entry point runs as __main__, so that name says nothing about the file. Dropping the
  // hint also drops its environment and flags, and root_env is used below.
  if (hint && hint->name == "__main__") {
    log::debug(kLog, "Ignoring __main__ hint, naming entry point from its path: {}", path.display());
    hint.reset();
  }
  pgraph::ModuleEnv* env = hint ? hint->env : live->root_env;
  // Whether the module can be imported by name is decided afresh from the name found, so that one
  // bit is not carried over.
  const uint8_t base = hint ? static_cast<uint8_t>(hint->flags & ~pgraph::kModNoImportName) : 0;
  if (hint) hint = ModuleInit::with_alloc(*hint, arena());

  if (std::optional<pgraph::ModuleCoreRef> found = live->pgraph.find_module(path)) {
    const PyModuleRef m = get_py_ref(*found->core());
    if (hint && hint->name != m.name())
      log::debug(kLog, "Module name conflict for path {}: requested={} resolved={}", path.display(), hint->name, m.name());
    return m;
  }
  const std::optional<fs::path> abs = workspace_->try_abs_path(path);
  const FileStat st = abs ? stat_path(*abs) : FileStat{};
  const ModuleFile mf = classify_module_file(fs::path(path.rel_path), st.is_dir, settings.venv.bin_exts);
  const uint8_t kind = static_cast<uint8_t>(mf.kind);
  auto create = [&](const ModuleInit& init, std::optional<PyModuleRef> parent) {
    return create_from_file(path, init, kind, st.is_file, st.is_dir, parent);
  };

  std::optional<std::string> leaf;
  fs::path parent_dir;
  if (mf.module_path) {
    leaf = lossy(mf.module_path->filename());
    parent_dir = mf.module_path->parent_path();
    std::optional<pgraph::ModuleCoreRef> p;
    // For "pkg/mod.py" the parent is registered either as "pkg/__init__.py" or, for a namespace
    // package, as "pkg" itself. An empty directory means the file lies at the root and has no
    // parent.
    if (!parent_dir.empty()) {
      const fs::path parent_init = parent_dir / "__init__.py";
      p = live->pgraph.find_module(LogicalPath{path.root, parent_init.native()});
      if (!p) p = live->pgraph.find_module(LogicalPath{path.root, parent_dir.native()});
    }
    if (p) return path_child(get_py_ref(*p->core()), path, leaf, hint, base, kind, st.is_file, st.is_dir);
  }

  // The import directory that names the module.
  struct Choice {
    const pgraph::ImportDir* dir;
    DottedName name;
  };
  std::optional<Choice> choice;
  if (mf.module_path) {
    for (size_t i = 0; i < env->import_path.len(); ++i) {
      const pgraph::ImportDir& dir = **env->import_path.get(i);
      if (dir.source_root != path.root) continue;
      std::optional<std::string_view> rel = below_dir(mf.module_path->native(), dir.rel_path.native());
      if (!rel) continue;
      // The path is the import directory itself, which leaves no name for it relative to that
      // directory.
      if (rel->empty()) {
        log::debug(kLog, "Module path is an import dir root: {} import_dir={}", path.display(), dir.display());
        continue;
      }
      Choice c{&dir, join_dotted(fs::path(*rel))};
      // An exact match with the hint ends the search. For "src/pkg/mod.py" with import directories
      // "" and "src", the hint "pkg.mod" picks "src", while without a hint the shorter "" wins and
      // the name is "src.pkg.mod".
      if (hint && c.name.name == hint->name) {
        choice = std::move(c);
        break;
      }
      if (!choice) {
        choice = std::move(c);
      } else if (choice->name.all_identifiers && !c.name.all_identifiers) {
        log::trace(kLog, "File relative to multiple import dirs, keeping python-named: {}, ignored={}", choice->name.name,
                   c.name.name);
      } else if (c.name.all_identifiers && !choice->name.all_identifiers) {
        // A name that import statements can spell beats one they cannot, whatever the directories'
        // lengths.
        choice = std::move(c);
      } else if (c.dir->rel_path.native().size() <= choice->dir->rel_path.native().size()) {
        log::trace(kLog, "File relative to multiple import dirs, taking uppermost: {}, new={}", choice->name.name,
                   c.name.name);
        choice = std::move(c);
      } else {
        log::trace(kLog, "File relative to multiple import dirs, keeping uppermost: {}, ignored={}", choice->name.name,
                   c.name.name);
      }
    }
  }

  if (choice) {
    const std::string& name = choice->name.name;
    bool not_importable = false;
    if (hint && !choice->name.all_identifiers) {
      log::debug(kLog, "Non-python module name, path={} hint={} name={}", path.display(), hint->name, name);
      // Keeps the hint's name but marks it as not importable, and binds the module to no parent.
      return create(with_flags(*hint, pgraph::kModNoImportName), std::nullopt);
    }
    if (hint && !std::string_view(name).ends_with(hint->name))
      log::debug(kLog, "Unexpected name hint for module in path {}: hint={} resolved={}", path.display(), hint->name,
                 name);
    if (!hint && !choice->name.all_identifiers) {
      log::debug(kLog, "Module {} is not reachable by import statements (non-identifier name): {}", name, path.display());
      not_importable = true;
    }
    const ModuleInit direct = ModuleInit::with_alloc(
        ModuleInit{name, env,
                   static_cast<uint8_t>(base | (not_importable || name.empty() ? pgraph::kModNoImportName : 0))},
        arena());
    // A leaf exists whenever there is a choice, since both need mf.module_path.
    const std::string suffix = "." + *leaf;
    if (name.size() > suffix.size() && std::string_view(name).ends_with(suffix)) {
      // For "pkg.sub.mod" the suffix is ".mod" and the parent "pkg.sub". A name without a dot has
      // no parent and goes straight to create.
      const std::string parent_part = name.substr(0, name.size() - suffix.size());
      const fs::path parent_init = parent_dir / "__init__.py";
      const std::optional<fs::path> init_abs = workspace_->try_abs_path(LogicalPath{path.root, parent_init.native()});
      const fs::path& parent_path = init_abs && is_file(*init_abs) ? parent_init : parent_dir;
      const ModuleInit phint{parent_part, env, 0};
      // Loads the parent first, which may in turn load its own parent. The recursion ends because
      // the directory gets one component shorter at each level.
      ModuleResult pr = get_module_by_path(LogicalPath{path.root, parent_path.native()}, phint);
      if (const PyModuleRef* p = std::get_if<PyModuleRef>(&pr))
        return path_child(*p, path, leaf, hint, base, kind, st.is_file, st.is_dir);
      log::warn(kLog, "Parent module lookup failed for {}: {}; creating {} without parent", path.display(),
                std::get<ModuleError>(pr), name);
    }
    return create(direct, std::nullopt);
  }

  const bool project = is_project_root(path.root);
  if (project && st.is_file && mf.module_path && workspace_->get_lpath(path.root)) {
    const fs::path root_dir = *workspace_->get_lpath(path.root);
    // Starts at the file's directory and climbs past directories that hold an __init__.py. For
    // /w/x/pkg/mod.py, with one only in pkg, it stops at /w/x and the name becomes "pkg.mod".
    // `abs` is set here because st.is_file cannot be true without it.
    fs::path import_root = abs->parent_path();
    while (is_file(import_root / "__init__.py") && import_root.has_relative_path()) import_root = import_root.parent_path();
    const DottedName dn = join_dotted((root_dir / *mf.module_path).lexically_relative(import_root));
    const env::ProjectRef& proj = workspace_->current_project;
    // Pytest's prepend mode puts this directory on sys.path. Adding it to the environment, unless
    // it is there already, lets later lookups by name find the neighbouring modules as well.
    if (proj && proj->config.mirror_pytest_prepend_mode) {
      const LogicalPath ir = workspace_->resolve_path(import_root.native());
      bool present = false;
      for (size_t i = 0; i < env->import_path.len() && !present; ++i) {
        const pgraph::ImportDir& d = **env->import_path.get(i);
        present = d.source_root == ir.root && lpath::path_components_equal(d.rel_path.native(), ir.rel_path);
      }
      if (!present) live->pgraph.add_env_import_dir(*env, pgraph::ImportDir{fs::path(ir.rel_path), ir.root});
    }
    if (hint) {
      if (hint->name != dn.name)
        log::debug(kLog, "Module name hint {} differs from {} for {}", hint->name, dn.name, path.display());
      return create(with_flags(*hint, all_parts_identifiers(hint->name) ? 0 : pgraph::kModNoImportName), std::nullopt);
    }
    return create(ModuleInit::with_alloc(
                      ModuleInit{dn.name, env,
                                 static_cast<uint8_t>(base | (!dn.all_identifiers || dn.name.empty()
                                                                  ? pgraph::kModNoImportName
                                                                  : 0))},
                      arena()),
                  std::nullopt);
  }
  if (hint) {
    if (project) log::warn(kLog, "No import dir for module path {}, using hint name: {}", path.display(), hint->name);
    return create(*hint, std::nullopt);
  }
  if (project) log::warn(kLog, "No import dir for module path {}, creating nameless module", path.display());
  // Nothing names the module, so it can be reached only through its path or its core.
  return create(ModuleInit{"", env, static_cast<uint8_t>(base | pgraph::kModNoImportName)}, std::nullopt);
}

// Creates the module as a child of a known parent and derives its name from the parent's. It takes
// the parent's environment, not the hint's, and the hint's name is used only when the path yields
// no leaf.
ModuleResult PySession::path_child(PyModuleRef parent, const LogicalPath& path, std::optional<std::string_view> leaf,
                                   const std::optional<ModuleInit>& hint, uint8_t base, uint8_t kind, bool is_file,
                                   bool is_dir) {
  const ModuleCore& pc = parent.core();
  if (!is_project_root(pc.root)) return parent;
  // Loading the parent may already have loaded this module, for instance when the package's
  // __init__.py imports it, so the path is looked up once more.
  if (std::optional<pgraph::ModuleCoreRef> again = live->pgraph.find_module(path)) return get_py_ref(*again->core());
  // Starts out as not importable. The flag is dropped only when the leaf is an identifier and the
  // parent can itself be imported, because an import statement has to spell the whole chain.
  ModuleInit init{"", pc.env, pgraph::kModNoImportName};
  std::string name;
  if (!pc.name.empty() && leaf) {
    name = fmt::format("{}.{}", pc.name, *leaf);
    init.name = name;
    if (is_python_identifier(*leaf) && (pc.flags & pgraph::kModNoImportName) == 0) {
      init.flags = 0;
    } else {
      log::debug(kLog, "Module {}.{} is not reachable by import statements (non-identifier name or unimportable parent): {}",
                 pc.name, *leaf, path.display());
    }
  } else if (!pc.name.empty() && hint) {
    init.name = hint->name;
  }
  init.flags |= base;
  // init.name may still view the local string, so it is copied into the arena first.
  return create_from_file(path, ModuleInit::with_alloc(init, arena()), kind, is_file, is_dir, parent);
}

// Turns the kind of file into a kind of module. A path that is not a regular file always ends as a
// binary module, and the kind then only decides what is logged.
ModuleResult PySession::create_from_file(const LogicalPath& path, const ModuleInit& init, uint8_t kind_byte,
                                         bool is_file, bool is_dir, std::optional<PyModuleRef> parent) {
  const auto kind = static_cast<ModuleFileKind>(kind_byte);
  const bool project = is_project_root(path.root);
  auto abs = [&] { return workspace_->try_abs_path(path).value_or(fs::path(path.rel_path)); };
  if (is_file) {
    switch (kind) {
      case ModuleFileKind::Plain: return create_source_module(with_flags(init, pgraph::kModLeaf), path, abs(), parent);
      case ModuleFileKind::Package:
      case ModuleFileKind::Other: return create_source_module(init, path, abs(), parent);
      case ModuleFileKind::Cython:
      case ModuleFileKind::Extension: return create_binary_module(init, path, std::nullopt, parent);
      case ModuleFileKind::Bytecode: {
        // Outside the projects bytecode is just another binary module. Inside them it is refused
        // either way, and the two messages tell a missing source from one that exists beside it.
        if (!project) return create_binary_module(init, path, std::nullopt, parent);
        const fs::path pyc = abs();
        std::string py = pyc.native();
        // Drops the last letter, so "m.pyc" becomes "m.py".
        py.pop_back();
        // Qualified because the parameter is_file hides the function of that name.
        if (!vorn::py::is_file(py))
          return ModuleError::not_found(
              "sourceless bytecode in project",
              fmt::format("{}: its .py was removed after precompilation and the stale bytecode still runs; delete "
                          "bare .pyc files (find <project> -name '*.pyc' -not -path '*__pycache__*') or restore the "
                          "source",
                          lossy(pyc)));
        return ModuleError::not_found(
            "bytecode shadowing source",
            fmt::format("{}: import resolved to bytecode although {} exists; delete the stray .pyc", lossy(pyc), py));
      }
      case ModuleFileKind::NamespaceDir: break;
    }
  }
  // A namespace directory is expected not to be a file and gets no message.
  if (kind != ModuleFileKind::NamespaceDir) {
    if (is_dir) {
      log::warn(kLog, "Path is a directory, expected a module file: {} name={}", path.display(), init.name);
    } else if (project) {
      log::warn(kLog, "Creating module from non-existing path: {} name={}", path.display(), init.name);
    } else {
      log::trace(kLog, "Creating module from non-existing path: {} name={}", path.display(), init.name);
    }
  }
  return create_binary_module(init, path, std::nullopt, parent);
}

// ---- language-session interface ------------------------------------------------------------------

std::optional<pgraph::ModuleCoreRef> PySession::try_load_module(const LogicalPath& path, const ModuleInit& init) {
  // Callers of this interface learn only that there is no module; the reason for the failure is
  // dropped.
  ModuleResult r = get_module_by_path(path, init);
  const PyModuleRef* m = std::get_if<PyModuleRef>(&r);
  if (m == nullptr) return std::nullopt;
  if (PySourceModule* s = m->as_source()) return pgraph::ModuleCoreRef::source(&s->core());
  return pgraph::ModuleCoreRef::binary(&m->core());
}

bool PySession::ensure_env(const pgraph::ModuleEnv& env) {
  bool ok = true;
  for (size_t i = 0; i < env.import_path.len(); ++i) {
    const pgraph::ImportDir& d = **env.import_path.get(i);
    // The call stands to the left of `&& ok`, so every project directory is still tried after one
    // has failed.
    if (d.source_root->is_project()) ok = workspace_->ensure_root(d.source_root, d.rel_path.native()) && ok;
  }
  return ok;
}

std::string PySession::format_pos(const pgraph::SourceModuleCore& module, pgraph::SourceOffset offset) {
  // Without a source entry there is no text to count lines in, so the raw offset is printed after
  // the module's display name.
  auto it = refs_by_core.find(module.inner);
  if (it != refs_by_core.end() && it->second.is_source()) return it->second.as_source()->file->format_pos(offset);
  return fmt::format("{}@{}", module.display(), offset.value);
}

std::string PySession::format_range(const pgraph::SourceModuleCore& module, pgraph::SourceOffset start,
                                    pgraph::SourceOffset end) {
  auto it = refs_by_core.find(module.inner);
  if (it != refs_by_core.end() && it->second.is_source())
    return it->second.as_source()->file->format_range(start, end);
  return fmt::format("{}@{}..{}", module.display(), start.value, end.value);
}

// Affects later loads only: modules and failures already in the session's tables stay as they are.
// Null brings back the loader the session was created with.
void PySession::use_baseline(const pgraph::CorePGraph* baseline) {
  if (baseline != nullptr) current_loader = std::make_shared<BaselineLoader>(*baseline);
  else current_loader = default_loader;
}

// The same lookup in the live layer's types. The parent must be registered with this session,
// since get_py_ref is fatal otherwise.
live::ModuleResult PySession::get_child_module(live::ModuleRef parent, std::string_view name) {
  ModuleResult r = get_child_module(get_py_ref(*parent.core()), name, std::nullopt);
  if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) return m->live();
  return std::get<ModuleError>(r);
}

// ---- lock ----------------------------------------------------------------------------------------

PySessionLock::Guard PySessionLock::lock() {
  const std::thread::id me = std::this_thread::get_id();
  // Only this thread can have stored its own id, so a relaxed read is enough to recognise it.
  if (owner_.load(std::memory_order_relaxed) == me) {
    vorn::check(count_ != UINT32_MAX, "Python session lock count overflow");
    // The mutex is already held by this thread, so the count needs no further protection. Locking
    // the mutex again would deadlock, as it is taken once per outermost lock.
    ++count_;
    return Guard(*this);
  }
  mutex_.lock();
  // Written only while the mutex is held, so no other thread changes the owner or the count at the
  // same time.
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return Guard(*this);
}

void PySessionLock::unlock() {
  if (--count_ == 0) {
    // The owner is cleared before the mutex is released. In the other order this store could wipe
    // out the id of the next thread to take the lock.
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
}

uint32_t PySessionLock::count_for_owner() const {
  // The count is read only by the thread that owns the lock; others get 0 without touching a value
  // that may be changing.
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? count_ : 0;
}

}  // namespace vorn::py
