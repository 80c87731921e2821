// The Python session of one process: the live session plus everything particular to Python
// (import environment, modules by dotted name, the import-order walk, deferred imports and
// the loader of modules without analysable source).
//
// Module loading: creating a source module analyses it at once; its import statements load
// the imported modules first (one native nesting per module, capped at `max_analysis_depth`;
// beyond the cap imports wait for the end-of-load loop). Import cycles complete as strongly
// connected components found on the session's own Tarjan stack.
//
// Single-threaded inside: every use goes through `PySessionRef::lock`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "env/workspace.h"
#include "live/errors.h"
#include "live/file_module.h"
#include "live/lang_session.h"
#include "live/session.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/module.h"
#include "py_source/ast_analyzer.h"
#include "py_source/code_object.h"
#include "py_source/cython_ast.h"
#include "py_source/py_parser.h"
#include "py_source/py_session_types.h"

namespace vorn::py_source {

struct PySourceModule {
  std::unique_ptr<live::FileModule> file;
  PySession* session;
  std::optional<uint32_t> tarjan_pos;  // index into the Tarjan stack while on it
  CodeObject root;
  // Its code was instrumented: the probes placed then carry the reads resolved by then, so a
  // later resolution records no line reads.
  bool code_instrumented = false;
  bool uses_resolved = false;
  pgraph::SourceRange stmt_range{};  // the statement being analysed, for the load-stack print
  uint32_t next_code_number = 1;

  pgraph::SourceModuleCore& core() const { return *file->core; }
  std::string_view name() const { return file->name(); }
  // Parses the text and runs the analysis pass; a refused parse is logged and leaves the
  // module without analysis.
  void parse_source();
  // Resolves an import of this module and lowers the walk's lowlink when the target is
  // still on the stack.
  std::variant<PyModuleRef, live::ModuleError> import_module(std::string_view dotted);
  // The interpreter starts running the module's body under `name`.
  void start_exec(std::string_view name);
};

struct PyBinaryModule {
  live::BinaryModule live;  // the core and the member bindings (child modules)
  PySession* session;
  std::optional<uint32_t> tarjan_pos;
  std::unique_ptr<CythonAst> cython;  // a Cython module's scan, until the walk visits it

  pgraph::ModuleCore& core() const { return *live.core; }
};

// A load's outcome from a binary loader.
using LoadResult = std::variant<PyModuleRef, live::Error>;

// Where modules without analysable source come from.
class PyBinaryLoader {
 public:
  virtual ~PyBinaryLoader() = default;
  virtual LoadResult load_module(PySession& session, std::string_view name) = 0;
  // Where the module would be loaded from (absolute), or none.
  virtual std::optional<std::filesystem::path> find_module_origin(PySession& session, std::string_view name,
                                                                  const std::filesystem::path& parent_dir) = 0;
  virtual void print_stack() = 0;
};

// Recreates binary modules from a stored graph, without an interpreter. Borrows the graph.
class BaselineLoader : public PyBinaryLoader {
 public:
  explicit BaselineLoader(const pgraph::CorePGraph& baseline);
  LoadResult load_module(PySession& session, std::string_view name) override;
  std::optional<std::filesystem::path> find_module_origin(PySession& session, std::string_view name,
                                                          const std::filesystem::path& parent_dir) override;
  void print_stack() override {}

 private:
  std::unordered_map<std::string_view, const pgraph::ModuleCore*> by_name_;
};

// What a Python session is built from.
struct PySessionContext {
  live::SessionContext live;
  PySessionConfig config;
  std::shared_ptr<PyBinaryLoader> loader;
  env::Workspace* workspace;
};

struct SelectScope {
  std::vector<std::string> test_selectors;
  std::vector<std::filesystem::path> ignored_paths;
  bool insert_test_dirs = false;
  // pytest's `python_files` globs as the plugin passes them; conftest.py always counts.
  std::vector<std::string> python_files = {"test_*.py", "*_test.py"};
  bool doctest_modules = false;  // --doctest-modules: every project module may hold tests
  // --doctest-glob patterns (text files of doctests, matched by file name); empty when the
  // doctest plugin is not loaded.
  std::vector<std::string> doctest_globs;
};

struct TarjanFrame {
  PyModuleRef module;
  uint32_t index;
  uint32_t lowlink;
};

// An import statement waiting for the end-of-load loop, with what it binds into.
struct DeferredImport {
  ImportStmt stmt;
  PySourceModule* module;
  pgraph::CodeUnit* unit;
  BlockState state;
  live::Scope* scope = nullptr;  // the scope the names bind in; none: the module scope
};

using ModuleResult = std::variant<PyModuleRef, live::ModuleError>;

class PySession : public live::LangSession, public live::SourceLoader {
 public:
  // Fatal when the loader cannot give a binary "builtins" ("Cannot load builtins module").
  static std::unique_ptr<PySession> create(PySessionContext ctx);
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;
  ~PySession() override;

  // Deepest nesting of module analyses; imports below it wait for the end-of-load loop.
  static constexpr uint32_t kMaxAnalysisDepth = 128;

  // ---- session tables
  PyModuleRef get_py_ref(const pgraph::ModuleCore& core) const;
  std::optional<PyModuleRef> find_module(std::string_view name) const;
  PySourceModule* get_source_module_by_hash(const pgraph::ModuleHash& hash) const;
  void set_select_scope(SelectScope scope) { select_scope = std::move(scope); }
  // Enters a name (interned) in the name table unless present.
  void enter_name(std::string_view interned, PyModuleRef m);

  // ---- module creation
  std::optional<PyModuleRef> bind_existing_module(const lpath::LogicalPath& path, const pgraph::ModuleInit& init,
                                                  std::optional<PyModuleRef> parent);
  ModuleResult create_source_module(const pgraph::ModuleInit& init, const lpath::LogicalPath& path,
                                    const std::filesystem::path& abs_path, std::optional<PyModuleRef> parent);
  PyModuleRef create_binary_module(const pgraph::ModuleInit& init, const lpath::LogicalPath& path,
                                   std::optional<pgraph::ModuleHash> hash, std::optional<PyModuleRef> parent);

  // Scans a Cython source under a project root (a plain binary module elsewhere) and walks it.
  PyModuleRef create_cython_module(const pgraph::ModuleInit& init, const lpath::LogicalPath& path,
                                   std::optional<PyModuleRef> parent);

  // ---- import-order walk
  void visit_tarjan_node(PyModuleRef module);
  // An import of `target` by `importer`: a target still on the stack lowers the importer's
  // lowlink (when the importer is on the stack itself).
  void lower_lowlink(PyModuleRef importer, PyModuleRef target);
  // How walk messages show a Cython module: its absolute path.
  std::string cython_path(const pgraph::ModuleCore& core) const;
  void finalize_pending_analysis();

  // ---- resolution
  ModuleResult get_module_by_spec(const std::optional<std::filesystem::path>& origin, const pgraph::ModuleInit& init);
  ModuleResult get_module_by_path(const lpath::LogicalPath& path, const std::optional<pgraph::ModuleInit>& hint);
  ModuleResult get_module_by_name(const pgraph::ModuleInit& init);
  ModuleResult get_child_module(PyModuleRef parent, std::string_view leaf, const std::optional<pgraph::ModuleInit>& init);

  // ---- import binding of the module names of a statement
  void bind_import(const DeferredImport& imp, bool deferred);

  // ---- language-session interface
  std::optional<pgraph::ModuleCoreRef> try_load_module(const lpath::LogicalPath& path,
                                                       const pgraph::ModuleInit& init) override;
  bool ensure_env(const pgraph::ModuleEnv& env) override;
  std::string format_pos(const pgraph::SourceModuleCore& module, pgraph::SourceOffset offset) override;
  std::string format_range(const pgraph::SourceModuleCore& module, pgraph::SourceOffset start,
                           pgraph::SourceOffset end) override;
  live::Session& inner() override { return *live; }
  void use_baseline(const pgraph::CorePGraph* baseline) override;
  live::ModuleResult get_child_module(live::ModuleRef parent, std::string_view name) override;
  live::TestScope load_test_scope() override;
  live::TestModuleResult get_module_by_test(std::string_view test_id) override;
  const pgraph::SourceFile* find_source_file(const lpath::LogicalPath& path) override;
  // Through `probe_placer`; false without one or for a module that is not a source module here.
  bool place_probes(pgraph::SourceModuleCore& module) override;

  // ---- test scope (test_scope.cpp)
  void load_test_dir(const std::filesystem::path& dir, const SelectScope& scope, live::TestScope& result,
                     const std::filesystem::path& import_base);
  // Records the project's Python files that no process loaded, below `dir`.
  void collect_unloaded(const std::filesystem::path& dir);

  // ---- installed packages and the import hook (installed_packages.cpp)
  // Records every module of the external import directories as a binary module.
  void preload();
  // What the project's import directories and folders hold: raw entry names and the module
  // names they give.
  struct ProjectNames {
    std::unordered_set<std::string> entries;
    std::unordered_set<std::string> modules;
  };
  void read_external_dir(const std::filesystem::path& dir, const ProjectNames& project);
  // The module name an import-directory entry gives (the raw file name, read lossily).
  std::optional<std::string> parse_module_name(const std::filesystem::path& entry, bool is_dir,
                                               std::string_view file_name) const;
  std::optional<live::Error> register_package(std::string_view name, const std::filesystem::path& dir);
  bool should_instrument_path(const std::filesystem::path& path);
  void mirror_pytest_insert(const std::filesystem::path& dir, const std::filesystem::path& pytest_root);

  live::Session& session() { return *live; }
  env::Workspace& workspace() { return *workspace_; }
  graph_serde::StableAlloc& arena() const { return live->arena(); }
  PyBinaryLoader& loader() { return *current_loader; }
  PyBinaryModule* builtins() const { return builtins_; }

  // Declared first: the live session (and its arena) outlives every module record.
  std::unique_ptr<live::Session> live;
  PySessionConfig settings;
  SelectScope select_scope;
  std::shared_ptr<PyBinaryLoader> default_loader;
  std::shared_ptr<PyBinaryLoader> current_loader;
  std::unordered_map<const pgraph::ModuleCore*, PyModuleRef> refs_by_core;
  std::unordered_map<std::string, ModuleResult> result_cache;
  // A test file's canonical path by the path test ids give (a baseline names each file once
  // per test; a file not found is looked for again).
  std::unordered_map<std::string, std::filesystem::path> test_file_paths;
  std::unordered_map<std::string_view, PyModuleRef> modules_by_name;  // keys interned
  std::vector<std::unique_ptr<PySourceModule>> source_modules;
  std::vector<std::unique_ptr<PyBinaryModule>> binary_modules;
  std::vector<TarjanFrame> tarjan_stack;
  uint32_t next_tarjan_index = 0;
  std::vector<PySourceModule*> pending_modules;
  std::vector<DeferredImport> deferred_imports;
  std::vector<DeferredImport> deferred_from_imports;
  // The scope records of lambdas and comprehensions: no parent record keeps them by name.
  std::vector<std::unique_ptr<pgraph::ScopeCore>> expr_scope_cores;
  std::unordered_set<std::string> scanned_external_dirs;  // canonical paths
  uint32_t max_analysis_depth = kMaxAnalysisDepth;
  // Instruments a module's current text without running it (its probes land in its source
  // module), true on success; set by the process that has the interpreter. Called under this
  // session's lock.
  std::function<bool(PySourceModule&)> probe_placer;
  PyVersion version;
  PyParser parser;

 private:
  PySession(PySessionContext& ctx, std::unique_ptr<live::Session> live);
  ModuleResult create_by_kind(const lpath::LogicalPath& path, const pgraph::ModuleInit& init,
                              std::optional<PyModuleRef> parent);
  ModuleResult create_found(const std::filesystem::path& abs, const pgraph::ModuleInit& init, uint8_t extra_flags,
                            std::optional<PyModuleRef> parent);
  ModuleResult path_child(PyModuleRef parent, const lpath::LogicalPath& path, std::optional<std::string_view> leaf,
                          const std::optional<pgraph::ModuleInit>& hint, uint8_t base_flags, uint8_t kind,
                          bool is_file, bool is_dir);
  ModuleResult create_from_file(const lpath::LogicalPath& path, const pgraph::ModuleInit& init, uint8_t kind,
                                bool is_file, bool is_dir, std::optional<PyModuleRef> parent);
  ModuleResult cache_failure(std::string name, live::ModuleError e);

  env::Workspace* workspace_;
  PyBinaryModule* builtins_ = nullptr;
  std::unique_ptr<BaselineLoader> baseline_;
  bool finalizing_ = false;
  // The most dots in a name of the name table or the result cache: name lookups look no
  // deeper for a known prefix, so a long dotted name costs time linear in its length.
  uint32_t max_known_dots_ = 0;
};

}  // namespace vorn::py_source
