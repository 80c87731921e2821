// Live symbols: what a bound name refers to (`SymbolBinding`), the live symbol of a
// program-graph `SymbolCore`, and module references (an analysed file module, or a module
// without analysed source and its member bindings).
//
// Symbol flag bits. The live layer owns bits 0-3; the Python analysis also keeps two bits of
// its own here (its "definition" and "top level" marks live in bits 4 and 5, not in bits 1
// and 2, which mean "immutable value" and "defined").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "live/name_chain.h"
#include "pgraph/module.h"
#include "pgraph/scope.h"

namespace vorn::live {

using graph_serde::StableAlloc;

class FileModule;
class Scope;
class Session;
struct SymbolBinding;
struct Symbol;
struct BinaryModule;

inline constexpr uint8_t kSymImmutable = 0x01;       // immutable and no write made it mutable
inline constexpr uint8_t kSymImmutableValue = 0x02;  // bound to a value known to be immutable
inline constexpr uint8_t kSymDefined = 0x04;         // defined by a binding in its scope
inline constexpr uint8_t kSymRead = 0x08;            // read at least once by name resolution
inline constexpr uint8_t kSymDefinition = 0x10;      // analysis: bound by a definition
inline constexpr uint8_t kSymTopLevel = 0x20;        // analysis: cleared once bound outside top level

// A module: an analysed source file, or a module without analysed source.
struct ModuleRef {
  std::variant<FileModule*, BinaryModule*> value;

  static ModuleRef file(FileModule* m) { return {m}; }
  static ModuleRef binary(BinaryModule* m) { return {m}; }
  bool is_file() const { return value.index() == 0; }
  FileModule* as_file() const { return is_file() ? std::get<0>(value) : nullptr; }
  BinaryModule* as_binary() const { return is_file() ? nullptr : std::get<1>(value); }
  pgraph::ModuleCore* core() const;
  std::string_view name() const;
  // Binds this module as an attribute of its parent package (under its leaf name): into a
  // binary parent's members, or into a file-module parent's scope.
  void bind_parent(Session& session, ModuleRef parent) const;
  // The binding of `name` in the module, if any.
  std::optional<SymbolBinding> resolve_sym(std::string_view name) const;
  friend bool operator==(const ModuleRef& a, const ModuleRef& b) { return a.value == b.value; }
};

// What a name is bound to. The tag order is fixed: 0 Value .. 7 Broken.
struct SymbolBinding {
  struct Value {
    bool immutable = false;
    bool definition = false;  // analysis: bound by a definition statement
    bool walrus = false;      // analysis: bound by an assignment expression
  };
  struct Text {
    std::string text;
  };
  struct Alias {
    Symbol* target;
  };
  struct Module {
    ModuleRef module;
  };
  struct MemberOf {
    Symbol* symbol;
  };
  struct MemberOfExternal {
    pgraph::ModuleCore* module;
    std::string_view attr;
  };
  struct ExternalAttr {
    pgraph::ModuleCore* module;
    std::string_view attr;
  };
  struct Broken {};

  std::variant<Value, Text, Alias, Module, MemberOf, MemberOfExternal, ExternalAttr, Broken> v;

  static SymbolBinding value(bool immutable) { return {Value{immutable}}; }
  static SymbolBinding alias(Symbol* s) { return {Alias{s}}; }
  static SymbolBinding module(ModuleRef m) { return {Module{m}}; }
  static SymbolBinding broken() { return {Broken{}}; }

  uint8_t tag() const { return static_cast<uint8_t>(v.index()); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }

  bool is_immutable() const;
  // Value, Text and Alias become an alias of `s` (of its own target for an alias); other
  // bindings are copied.
  static SymbolBinding from_symbol(Symbol& s);
  std::string display() const;
};

// A value assigned to a symbol, judged for immutability by the usage resolution.
struct AssignedValue {
  Scope* scope;
  pgraph::CodeUnit* unit;
  ValueExpr value;
};

// The live symbol of one bound name.
struct Symbol {
  FileModule* module;
  pgraph::SymbolCore* core;
  Scope* scope;
  SymbolBinding binding;
  Scope* child_scope = nullptr;  // the class or function body the definition opens
  uint8_t flags = 0;
  std::vector<AssignedValue> assigned;  // appended by the analysis, taken by usage resolution

  std::string_view name() const { return core->name; }
  // "<module>.<name>".
  std::string full_name() const;
  // The value-bound symbol at the end of this symbol's aliases; none for any other end or
  // (with a warning) for a cycle.
  Symbol* resolve_value();
};

// A module without analysed source: its core and the bindings of its known members.
struct BinaryModule {
  pgraph::ModuleCore* core;
  std::unordered_map<std::string_view, SymbolBinding> members;  // names interned in the arena
};

}  // namespace vorn::live

template <>
struct fmt::formatter<vorn::live::SymbolBinding> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::live::SymbolBinding& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.display(), ctx);
  }
};
