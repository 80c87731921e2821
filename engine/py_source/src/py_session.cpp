/*
 * Runs the Python side of a live session: it creates modules from paths, analyses each source
 * module as soon as it exists, and lets the imports met on the way load further modules
 * recursively. Tarjan's algorithm over `tarjan_stack` groups modules that import each other, and
 * completed groups wait in `pending_modules`. Deferred imports are bound and uses across modules
 * resolved only when the outermost load ends. The lookup tables by core, name and hash must be
 * filled before a module is analysed, because a cycle comes back to it through them. A lock that
 * its owning thread may take again guards the session.
 */
#include "py_source/py_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "live/session_config.h"
#include "py_source/bind_scope.h"
#include "py_source/module_names.h"
#include "py_source/session_paths.h"
#include "py_source/source_text.h"
#include "py_source/usage_analyzer.h"

namespace vorn::py_source {

using namespace session_detail;

// ---- module references --------------------------------------------------------------------

pgraph::ModuleCore& PyModuleRef::core() const {
  if (PySourceModule* s = as_source()) return *s->core().inner;
  return as_binary()->core();
}

live::ModuleRef PyModuleRef::live() const {
  if (PySourceModule* s = as_source()) return live::ModuleRef::file(s->file.get());
  return live::ModuleRef::binary(&as_binary()->live);
}

// Empty while the module is off `tarjan_stack`, otherwise the index of its frame. It is returned
// by reference so that the walk can set and clear it for either kind of module.
std::optional<uint32_t>& PyModuleRef::tarjan_pos() const {
  if (PySourceModule* s = as_source()) return s->tarjan_pos;
  return as_binary()->tarjan_pos;
}

// Enters the module in the lookup tables. For a source module this has to happen before its
// analysis, so that an import leading back to it finds this object. A parent is bound only to a
// module that has a name.
void PyModuleRef::bind_parents(PySession& session, std::optional<PyModuleRef> parent) const {
  const ModuleCore& c = core();
  session.refs_by_core.insert_or_assign(&c, *this);
  if ((c.flags & pgraph::kModNoImportName) == 0) session.enter_name(c.name, *this);
  // The first module with a given hash keeps the entry; a later one with an equal hash does not
  // replace it.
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
  // Each part is capped before it is narrowed to 8 bits: 300 becomes 255, where a bare cast would
  // give 44.
  const auto& v = settings.venv.python_version;
  version = PyVersion{static_cast<uint8_t>(std::min<uint32_t>(v[0], 255)), static_cast<uint8_t>(std::min<uint32_t>(v[1], 255))};
}

PySession::~PySession() = default;

// The steps build on each other: import directories go into the arena, the live session takes
// both, and the Python session takes the live session. Builtins are loaded last but before the
// caller gets the session, since every source module created later receives `builtins_` as its
// outer module. Failing to load them is fatal.
std::unique_ptr<PySession> PySession::create(PySessionContext ctx) {
  vorn::check(ctx.workspace != nullptr && ctx.loader != nullptr, "Python session without workspace or loader");
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
  for (const fs::path& d : ctx.config.venv.last_import_dirs) {
    std::error_code ec;
    // Relative directories are resolved against the process's current directory. One that cannot
    // be resolved is skipped with a warning, and the session is still created.
    const fs::path abs = d.is_absolute() ? d : fs::absolute(d, ec);
    if (ec) {
      log::warn(kLog, "Skipping import dir {}: {}", lossy(d), ec.message());
      continue;
    }
    const LogicalPath lp = ctx.workspace->resolve_path(abs.native());
    dirs.push_box(pgraph::ImportDir{fs::path(lp.rel_path), lp.root});
  }
  // Only `ctx.live` is moved out here; the constructor below still reads the configuration, loader
  // and workspace from `ctx`.
  std::unique_ptr<live::Session> l = live::Session::create(arena, std::move(ctx.live), std::move(dirs));
  std::unique_ptr<PySession> s(new PySession(ctx, std::move(l)));

  LoadResult r = s->current_loader->load_module(*s, "builtins");
  const PyModuleRef* m = std::get_if<PyModuleRef>(&r);
  if (m == nullptr) vorn::fatal(fmt::format("Cannot load builtins module: {}", std::get<live::Error>(r).what()));
  vorn::check(!m->is_source(), "builtins module is a source module");
  vorn::check(s->builtins_ == nullptr, "builtins module already set");
  s->builtins_ = m->as_binary();
  if (s->live->config && s->live->config->run.disable_sensors)
    log::warn(kLog, "NOTICE: vorn sensors disabled, no instrumentation will be applied");
  return s;
}

// For cores that `bind_parents` must already have registered: a missing entry is fatal. Where
// absence is an ordinary outcome, as in `format_pos`, callers search `refs_by_core` themselves.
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

// Goes from the hash to the live file module, then through its inner core back to the Python
// module. Null when either step finds nothing.
PySourceModule* PySession::get_source_module_by_hash(const pgraph::ModuleHash& hash) const {
  auto it = live->file_modules.find(hash);
  if (it == live->file_modules.end()) return nullptr;
  auto ref = refs_by_core.find(it->second->core->inner);
  return ref == refs_by_core.end() ? nullptr : ref->second.as_source();
}

// ---- module creation -----------------------------------------------------------------------

std::optional<PyModuleRef> PySession::bind_existing_module(const LogicalPath& path, const ModuleInit& init,
                                                           std::optional<PyModuleRef> parent) {
  // The search is by path, so importing one file under a second name gives the same module and
  // analyses nothing again.
  std::optional<pgraph::ModuleCoreRef> found = live->pgraph.find_module(path);
  if (!found) return std::nullopt;
  const PyModuleRef m = get_py_ref(*found->core());
  // The second name becomes an alias only if it is still free; a module that already holds the
  // name keeps it.
  if ((init.flags & pgraph::kModNoImportName) == 0 && !modules_by_name.contains(init.name))
    enter_name(arena().intern_str(init.name), m);
  if (parent && !m.name().empty()) {
    log::debug(kLog, "binding existing module {} as child: {}.{}", path.display(), parent->name(),
               m.core().leaf_name());
    m.live().bind_parent(*live, parent->live());
  }
  return m;
}

// Falls back to a binary module or an existing one first, then reads, registers and analyses the
// file. Reading comes before any registration, so a file that cannot be read or decoded gives a
// module error and leaves the tables as they were.
ModuleResult PySession::create_source_module(const ModuleInit& init, const LogicalPath& path, const fs::path& abs,
                                             std::optional<PyModuleRef> parent) {
  // Code under a root that is not instrumented is represented as a binary module without a hash,
  // and its file is not read here.
  if (!workspace_->should_instrument_python_root(path.root)) return create_binary_module(init, path, std::nullopt, parent);
  if (auto m = bind_existing_module(path, init, parent)) return *m;
  std::optional<pgraph::SourceFile> source;
  std::string raw;  // the file's bytes, which the module's hash covers
  try {
    raw = vorn::read_file(abs);
    // The analysis reads the text the interpreter reads: decoded per the file's declaration.
    if (std::optional<std::string> text = decode_source(raw)) {
      source = pgraph::SourceFile::from_text(abs, std::move(*text));
    } else if (!parser.utf8_where_read(raw)) {
      // Bytes that are not UTF-8 outside comments: the interpreter cannot import it either.
      throw IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    } else {
      source = pgraph::SourceFile::from_text(abs, raw);
    }
  } catch (const vorn::Error& e) {
    return ModuleError::not_found("create_source_module", fmt::format("{}: {}", lossy(abs), e.message()));
  }
  if (!is_project_root(path.root))
    vorn::fatal(fmt::format("FileModule must be in a project: {}: {} in {}", init.name, path.rel_path, path.root.display()));
  graph_serde::StableAlloc& a = arena();
  // Computed from the root, the relative path and the undecoded bytes, so a change that decoding
  // would hide still reaches the hash.
  const pgraph::ModuleHash hash = pgraph::ModuleHash::create(*path.root, path.rel_path, raw);
  ModuleCore core = ModuleCore::create(a, ModuleInit::with_alloc(init, a), path.to_owned(), hash);
  log::trace(kLog, "Creating source mod: {}: {}", core.name, path.display());
  const std::string file_name = lossy(fs::path(path.rel_path).filename());
  const std::string_view fname = file_name;
  // `a_test.py`, `test_a.py` and `conftest.py` are marked as tests; `tests.py` is not.
  if ((fname.size() > 7 && fname.ends_with("_test.py")) || fname.starts_with("test_") || fname == "conftest.py")
    core.flags |= pgraph::kModTest;

  auto file = live::FileModule::create(*live, std::move(*source), std::move(core), builtins_ ? &builtins_->live : nullptr);
  // Taken before `file` is moved into the Python module below. The object itself does not move, so
  // this pointer stays good.
  live::FileModule* fm = file.get();
  auto sm = std::make_unique<PySourceModule>(PySourceModule{
      std::move(file), this, std::nullopt, CodeObject(a, &fm->source, 0, 0, 0, false), {}, 1});
  PySourceModule* m = sm.get();
  source_modules.push_back(std::move(sm));
  const PyModuleRef ref{m};
  // Both registrations must precede `visit_tarjan_node`: the analysis may import a module that
  // imports this one, and `bind_existing_module` can then return it instead of creating it twice.
  ref.bind_parents(*this, parent);
  live->pgraph.add_module(pgraph::ModuleCoreRef::source(fm->core));

  // No statement binds the names below, so they are placed at the very start of the text.
  const pgraph::SourceOffset zero(0);
  // What the import system sets on every module: `from .m import __doc__` finds it.
  for (std::string_view n : {"__file__", "__dict__", "__name__", "__doc__", "__package__", "__loader__", "__spec__",
                             "__cached__", "__builtins__"})
    fm->scope.bind_sym(*live, false, n, live::SymbolBinding::value(false), zero);
  // Only a package's own file gets this name, which other modules do not have.
  if (file_name == "__init__.py") fm->scope.bind_sym(*live, false, "__path__", live::SymbolBinding::value(false), zero);

  // In a nested load the module may come back still on the stack, its uses unresolved; the
  // outermost load completes them.
  visit_tarjan_node(ref);
  return ref;
}

// Registers a module without analysing it or putting it on the import stack. `visit_tarjan_node`
// takes such a module only once its `cython` tree has been set.
PyModuleRef PySession::create_binary_module(const ModuleInit& init, const LogicalPath& path,
                                            std::optional<pgraph::ModuleHash> hash, std::optional<PyModuleRef> parent) {
  if (auto m = bind_existing_module(path, init, parent)) return *m;
  const bool named = path.root == lpath::LogicalRootRegistry::get().named_root();
  if (named && hash) {
    // A baseline hands back the empty hash it stored for a built-in module (itertools, math):
    // no source, so nothing to hash. Any other hash is a fault of whoever made it.
    if (*hash == pgraph::ModuleHash{})
      log::debug(kLog, "Named module {} has no source and no content hash", init.name);
    else
      log::error(kLog, "Named module {} cannot have a content hash", init.name);
    // Dropped after either message, so a named module is always stored with the empty hash.
    hash.reset();
  }
  graph_serde::StableAlloc& a = arena();
  ModuleCore core = ModuleCore::create(a, ModuleInit::with_alloc(init, a), path.to_owned(), hash.value_or(pgraph::ModuleHash{}));
  log::trace(kLog, "Creating binary mod: {}: {}", core.name, path.display());
  // A module outside the named root counts as registered only if its path exists on disk.
  // Otherwise it is still bound and returned, but `add_module` is not called for it.
  bool registered = named;
  if (!named) {
    if (std::optional<fs::path> abs = workspace_->try_abs_path(path)) {
      struct stat st;
      if (::stat(abs->c_str(), &st) == 0) {
        registered = true;
        if (is_project_root(path.root) && S_ISDIR(st.st_mode)) core.flags |= pgraph::kModProjectDir;
      }
    }
  }
  ModuleCore* c = live->pgraph.add_bin_module(std::move(core));
  // Held through a pointer because `PyModuleRef` and the tables keep the raw address, which must
  // survive growth of the list.
  binary_modules.push_back(std::make_unique<PyBinaryModule>(PyBinaryModule{live::BinaryModule{c, {}}, this, std::nullopt}));
  const PyModuleRef ref{binary_modules.back().get()};
  ref.bind_parents(*this, parent);
  if (registered) live->pgraph.add_module(pgraph::ModuleCoreRef::binary(c));
  return ref;
}

// ---- import-order walk ---------------------------------------------------------------------

std::string PySession::cython_path(const ModuleCore& core) const {
  if (std::optional<fs::path> abs = workspace_->try_abs_path(core.logical_path())) return lossy(*abs);
  return core.logical_path().display();
}

// Tarjan's algorithm, with the analysis itself as the descent. A frame's lowlink starts at its own
// index and `lower_lowlink` reduces it after each import. Say `a` (index 0) imports `b` (index 1)
// and `b` imports `a`: `b` drops to 0, so its visit ends with `b` still on the stack. Back in `a`,
// the lowlink is still 0, its own index, so `b` and then `a` are popped as one group.
void PySession::visit_tarjan_node(PyModuleRef m) {
  // Must be read before the push below. A load started while another is on the stack, pending or
  // being finalized leaves the final resolution to that one.
  const bool outermost = tarjan_stack.empty() && pending_modules.empty() && !finalizing_;
  // The index counts visits and the position counts frames, so they part once frames have been
  // popped: a module may have index 7 at position 0.
  const uint32_t i = next_tarjan_index++;
  m.tarjan_pos() = static_cast<uint32_t>(tarjan_stack.size());
  tarjan_stack.push_back({m, i, i});

  ++live->analysis_depth;
  if (PyBinaryModule* b = m.as_binary()) {
    // Moved out, so the tree is freed after this visit. A second visit without a new tree is
    // fatal.
    std::unique_ptr<CythonAst> ast = std::move(b->cython);
    if (!ast) vorn::fatal("cython tarjan node requires precomputed AST on PyBinaryModule");
    ast->visit_imports(*this, m);
  } else if (PySourceModule* s = m.as_source()) {
    s->file->state = live::ModuleState::Parsing;
    s->parse_source();
    // The interpreter may have started running the module meanwhile (a hook met by a nested
    // load): that state stays.
    if (s->file->state == live::ModuleState::Parsing) s->file->state = live::ModuleState::OnTarjanStack;
  }
  --live->analysis_depth;

  vorn::check(!tarjan_stack.empty() && m.tarjan_pos().has_value(), "Tarjan stack lost a visited module");
  // The frame is looked up by position again because nested visits have pushed and popped others
  // meanwhile. An unchanged lowlink means that nothing loaded from here imports a module further
  // down the stack, so this frame and those above it form a complete group.
  if (tarjan_stack[*m.tarjan_pos()].lowlink == i) {
    std::vector<PyModuleRef> scc;  // pop order
    while (true) {
      TarjanFrame f = tarjan_stack.back();
      tarjan_stack.pop_back();
      // Taking the module off the stack must also clear its position: `lower_lowlink` ignores
      // modules without one, which keeps a later importer from being joined to a finished group.
      f.module.tarjan_pos().reset();
      scc.push_back(f.module);
      if (f.index == i) break;
    }
    if (scc.size() > 5) log::warn(kLog, "Circular imports: {} modules in SCC", scc.size());
    if (scc.size() > 1 && log::enabled(log::Level::Debug)) {
      std::string list;
      // Walks the pop order backwards to list the modules in the order they were loaded.
      for (auto it = scc.rbegin(); it != scc.rend(); ++it) {
        if (!list.empty()) list += "\n  ";
        if (PySourceModule* s = it->as_source())
          list += fmt::format("{} {}", std::string(2 * s->file->analysis_depth, ' '), s->name());
        else
          list += fmt::format("  [cython] {}", cython_path(it->core()));
      }
      log::debug(kLog, "Circular imports resolved ({} nodes): {}", scc.size(), list);
    }
    // Source members become loaded, unless execution has already begun, in which case their state
    // stands. Both kinds still go to `pending_modules`, since their uses are unresolved either
    // way. Any other state is fatal, and binary members have no state to advance.
    for (const PyModuleRef& member : scc) {
      PySourceModule* s = member.as_source();
      if (s == nullptr) continue;
      const live::ModuleState st = s->file->state;
      if (st == live::ModuleState::Executing || st == live::ModuleState::FailedExec ||
          st == live::ModuleState::FinishedExec) {
        log::warn(kLog, "Module executed before its import cycle's analysis completed, keeping state {}: {}", st,
                  s->name());
      } else if (st == live::ModuleState::OnTarjanStack) {
        s->file->state = live::ModuleState::CodeLoaded;
      } else {
        vorn::fatal(fmt::format("Import cycle completed with a member in state {}: {}", st, s->name()));
      }
      pending_modules.push_back(s);
    }
  }
  if (outermost) finalize_pending_analysis();
}

void PySession::lower_lowlink(PyModuleRef importer, PyModuleRef target) {
  // The importer's own frame: modules of an unfinished cycle stay on the stack above it, so
  // the topmost frame is not necessarily the importer's. An importer off the stack (a
  // deferred import bound at the end of the load) has no lowlink to lower.
  const std::optional<uint32_t>& from = importer.tarjan_pos();
  const std::optional<uint32_t>& to = target.tarjan_pos();
  if (!from || !to) return;
  // The lowlink serves both for an import back to a module still being visited and for the return
  // from a nested load. With the importer at 3, a target at 1 lowers it to 1, while a target at 4
  // changes nothing.
  const uint32_t low = tarjan_stack[*to].lowlink;
  if (low < tarjan_stack[*from].lowlink) tarjan_stack[*from].lowlink = low;
}

// Repeats until a round leaves nothing pending: bind the deferred imports, let the live session
// handle the loaded group, then resolve uses. Binding comes first because resolution relies on
// those names. A stack that is not empty is only logged.
void PySession::finalize_pending_analysis() {
  if (!tarjan_stack.empty()) {
    log::warn(kLog, "Module load stack not empty after loading:");
    for (const TarjanFrame& f : tarjan_stack) {
      if (PySourceModule* s = f.module.as_source())
        log::info(kLog, "  {}", s->file->format_range(s->stmt_range.start, s->stmt_range.end));
      else
        log::info(kLog, "  [cython] {}", cython_path(f.module.core()));
    }
  }
  finalizing_ = true;
  // Clears the flag on every way out, including an exception. Left set, it would make each later
  // load look nested, and none would be finalized.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{finalizing_};
  // Resolution may load further modules (a child module used but never imported in full):
  // their deferred imports and their own resolution are drained the same way, so that
  // nothing waits for a load that is no longer outermost.
  while (true) {
    while (!deferred_imports.empty() || !deferred_from_imports.empty()) {
      // The lists are emptied before they are walked, so an import deferred during the walk lands
      // in a fresh list and is taken up by the next pass.
      std::vector<DeferredImport> imports = std::exchange(deferred_imports, {});
      std::vector<DeferredImport> from_imports = std::exchange(deferred_from_imports, {});
      for (const DeferredImport& d : imports) bind_import(d, true);
      for (const DeferredImport& d : from_imports) bind_import(d, true);
    }
    live->handle_loaded_scc();
    if (pending_modules.empty()) break;
    // Every module reachable from these is analysed and bound now: resolve their uses, in
    // the order their cycles completed.
    const std::vector<PySourceModule*> done = std::exchange(pending_modules, {});
    // The resolved modules were taken out of the list beforehand, so modules loaded by this step
    // collect there for another round.
    for (PySourceModule* m : done) UsageAnalyzer(*m, *this).resolve_pending(m->file->scope);
  }
}

// ---- analysis of one module ------------------------------------------------------------------

void PySourceModule::parse_source() {
  // The parsed module only views the text held by `file->source`. A refused parse is logged and
  // still handed to the analyzer, so the module goes on through the load like any other.
  ParsedModule parsed = session->parser.parse(file->source.text());
  if (!parsed.ok())
    log::error(kLog, "{}: Failed to parse module: {}",
               file->format_range(pgraph::SourceOffset(0), file->core->size), refusal_text(parsed.refusal()));
  AnalysisBinder router(*this);
  AnalysisModule am{session->arena(), *file->core, file->source, root, session->version, next_code_number, &router};
  {
    AstAnalyzer analyzer(am);
    analyzer.visit_ast(parsed);
  }
  // The counter is lent to the analysis and read back, so another analysis of this module would go
  // on numbering where this one stopped.
  next_code_number = am.next_code_number;
}

// The lowlink is lowered after the load returns, when the target's own value is as low as its
// imports made it. A target whose group is complete is off the stack and has no effect. An empty
// name is flagged so that it never enters the name table.
std::variant<PyModuleRef, ModuleError> PySourceModule::import_module(std::string_view dotted) {
  const ModuleInit init{dotted, core().inner->env, static_cast<uint8_t>(dotted.empty() ? pgraph::kModNoImportName : 0)};
  ModuleResult r = session->get_module_by_name(init);
  if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) session->lower_lowlink(PyModuleRef{this}, *m);
  return r;
}

// No state prevents the start; an unexpected one is only logged. The module ends up as executing
// and its hash is recorded among the executed modules.
void PySourceModule::start_exec(std::string_view name) {
  const live::ModuleState st = file->state;
  switch (st) {
    case live::ModuleState::CodeLoaded: break;
    case live::ModuleState::FailedExec: log::debug(kLog, "Retry exec failed module {}", this->name()); break;
    case live::ModuleState::FinishedExec:
      if (name != this->name())
        log::warn(kLog, "Reloading module {} under conflicting name {}", this->name(), name);
      else
        log::warn(kLog, "Reloading module: {}", this->name());
      break;
    default: log::warn(kLog, "Starting module exec in unexpected state {}: {}", st, this->name()); break;
  }
  // Collectors are cleared for a first run and for a retry after a failure. A reload of a finished
  // module keeps what they hold.
  if (st == live::ModuleState::CodeLoaded || st == live::ModuleState::FailedExec) {
    for (size_t i = 0; i < core().units.len(); ++i) {
      pgraph::CodeUnit& u = **core().units.get(i);
      if (u.collector) (**u.collector).clear();
    }
  }
  file->state = live::ModuleState::Executing;
  session->live->executed_modules.insert(core().inner->hash);
}

// ---- language-session interface ------------------------------------------------------------------

std::optional<pgraph::ModuleCoreRef> PySession::try_load_module(const LogicalPath& path, const ModuleInit& init) {
  // Modules of the named root have no file to look for, so they skip the checks on disk below.
  if (path.root == lpath::LogicalRootRegistry::get().named_root()) {
    const PyModuleRef m = create_binary_module(ModuleInit::with_alloc(init, arena()), path, std::nullopt, std::nullopt);
    if (PySourceModule* s = m.as_source()) return pgraph::ModuleCoreRef::source(&s->core());
    return pgraph::ModuleCoreRef::binary(&m.core());
  }
  const std::optional<fs::path> abs = workspace_->try_abs_path(path);
  if (!abs) {
    log::error(kLog, "Module logical root is not in this worktree: root={} name={} rel={}", path.root.display(),
               init.name, path.rel_path);
    return std::nullopt;
  }
  struct stat st;
  // A missing file is an ordinary outcome, logged as information, whereas a root unknown to this
  // worktree is logged as an error above. The caller gets none for both.
  if (::stat(abs->c_str(), &st) != 0) {
    log::info(kLog, "Module file not found in worktree: {}", path.rel_path);
    return std::nullopt;
  }
  ModuleResult r = get_module_by_path(path, init);
  const PyModuleRef* m = std::get_if<PyModuleRef>(&r);
  // The reason for the failure is dropped here, as this interface can only say that there is no
  // module.
  if (m == nullptr) return std::nullopt;
  if (PySourceModule* s = m->as_source()) return pgraph::ModuleCoreRef::source(&s->core());
  return pgraph::ModuleCoreRef::binary(&m->core());
}

// Goes on after a failure so that each unresolved directory is logged, and returns false if there
// was at least one.
bool PySession::ensure_env(const pgraph::ModuleEnv& env) {
  bool ok = true;
  for (size_t i = 0; i < env.import_path.len(); ++i) {
    const pgraph::ImportDir& d = **env.import_path.get(i);
    if (!workspace_->ensure_root(d.source_root, d.rel_path.native())) {
      log::error(kLog, "Cannot resolve import dir source root: {}:{}", d.source_root.display(), lossy(d.rel_path));
      ok = false;
    }
  }
  return ok;
}

// Gives a text in all cases, since it serves messages: a real position for a source module, and a
// plain name with the raw offset for a binary or unregistered one.
std::string PySession::format_pos(const pgraph::SourceModuleCore& module, pgraph::SourceOffset offset) {
  auto it = refs_by_core.find(module.inner);
  if (it != refs_by_core.end() && it->second.is_source()) return it->second.as_source()->file->format_pos(offset);
  if (it != refs_by_core.end()) return fmt::format("Invalid source offset in binary module: {}:{}", module.inner->name, offset.value);
  return fmt::format("Unknown module: {}:{}", module.inner->name, offset.value);
}

std::string PySession::format_range(const pgraph::SourceModuleCore& module, pgraph::SourceOffset start,
                                    pgraph::SourceOffset end) {
  auto it = refs_by_core.find(module.inner);
  if (it != refs_by_core.end() && it->second.is_source())
    return it->second.as_source()->file->format_range(start, end);
  if (it != refs_by_core.end())
    return fmt::format("Invalid source offset in binary module: {}:{}:{}", module.inner->name, start.value, end.value);
  return fmt::format("Unknown module: {}:{}:{}", module.inner->name, start.value, end.value);
}

// Affects later loads only; modules already in the tables stay. Null brings back the loader the
// session was created with.
void PySession::use_baseline(const pgraph::CorePGraph* baseline) {
  if (baseline != nullptr) current_loader = std::make_shared<BaselineLoader>(*baseline);
  else current_loader = default_loader;
}

// Translates between live and Python references around the overload of the same name. The parent
// must be registered, as `get_py_ref` is fatal otherwise.
live::ModuleResult PySession::get_child_module(live::ModuleRef parent, std::string_view name) {
  ModuleResult r = get_child_module(get_py_ref(*parent.core()), name, std::nullopt);
  if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) return m->live();
  return std::get<ModuleError>(r);
}

bool PySession::place_probes(pgraph::SourceModuleCore& module) {
  if (!probe_placer) return false;
  auto it = refs_by_core.find(module.inner);
  if (it == refs_by_core.end() || !it->second.is_source()) return false;
  PySourceModule* m = it->second.as_source();
  // An equal inner core is not enough: the placer works on the registered module, so the caller's
  // object must be that very one.
  if (&m->core() != &module) return false;
  return probe_placer(*m);
}

// ---- lock ----------------------------------------------------------------------------------------

PySessionLock::PySessionLock(std::unique_ptr<PySession> session) : session_(std::move(session)) {}
PySessionLock::~PySessionLock() = default;

// The reference holds a plain pointer, so the caller must keep the returned lock alive for as long
// as the reference is used.
std::pair<PySessionRef, std::unique_ptr<PySessionLock>> PySessionRef::create(std::unique_ptr<PySession> session) {
  auto lock = std::make_unique<PySessionLock>(std::move(session));
  return {PySessionRef(lock.get()), std::move(lock)};
}

std::string_view PyModuleRef::name() const { return core().name; }

// Lets the owning thread enter again by counting instead of touching the mutex. Two nested calls
// bring the count to 2, and the mutex is released only by the second `unlock`. The count needs no
// atomic access because only the thread holding the mutex changes it.
PySessionLock::Guard PySessionLock::lock() {
  const std::thread::id me = std::this_thread::get_id();
  // Only this thread can have stored its own id, so a relaxed read is enough to recognise it.
  if (owner_.load(std::memory_order_relaxed) == me) {
    vorn::check(count_ != UINT32_MAX, "Python session lock count overflow");
    ++count_;
    return Guard(*this);
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return Guard(*this);
}

std::optional<PySessionLock::Guard> PySessionLock::try_lock() {
  const std::thread::id me = std::this_thread::get_id();
  // The owner goes through `lock`, which counts the nesting; trying a mutex it already holds would
  // not.
  if (owner_.load(std::memory_order_relaxed) == me) return lock();
  if (!mutex_.try_lock()) return std::nullopt;
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return Guard(*this);
}

// To be called only by the owning thread, once for each successful lock.
void PySessionLock::unlock() {
  if (--count_ == 0) {
    // The owner is cleared while the mutex is still held. Done afterwards, it could erase the id
    // that the next owner has just stored.
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
}

uint32_t PySessionLock::count_for_owner() const {
  // Other threads get 0 without reading the count, which the owner may be changing at that moment.
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? count_ : 0;
}

}  // namespace vorn::py_source
