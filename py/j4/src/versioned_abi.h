// Facts about the running interpreter's object layout. This code is compiled once per
// interpreter against its own headers, so the layout comes from those headers; the tests
// cross-check it against the offsets the bytecode probes were designed for.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

namespace vorn::j4 {

// A broken invariant of our native code, raised into Python.
// TODO(module): raise the module's internal-error class once the extension defines it.
void raise_internal_error(const std::string& text);

// Sets the "not implemented: {}" error of an interpreter we cannot work with.
void raise_not_implemented(const std::string& what);

class VersionedAbi {
 public:
  virtual ~VersionedAbi() = default;
  // `s` must be a str; true when the interpreter has interned it.
  virtual bool is_interned(PyObject* s) const = 0;

  // The implementation for an interpreter minor version; nullptr (with "Unsupported Python
  // version 3.{}" set) for any other.
  static std::unique_ptr<VersionedAbi> for_minor(int minor);
};

class Python310Abi final : public VersionedAbi {
 public:
  bool is_interned(PyObject* s) const override;
};

class Python311Abi final : public VersionedAbi {
 public:
  bool is_interned(PyObject* s) const override;
};

// 3.12 to 3.14.
class Python312Abi final : public VersionedAbi {
 public:
  bool is_interned(PyObject* s) const override;
};

}  // namespace vorn::j4
