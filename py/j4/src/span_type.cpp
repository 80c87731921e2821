/*
 * Supplies the Python class that carries the span-type texts, as attribute names paired with their
 * strings, built from a bare type spec and the table in its one function.
 */
#include "j4/span_type.h"

#include "j4/bind/types.h"

namespace vorn::j4 {
namespace {

// Passed by address to type_with_texts together with the spec, so the class has one slot in the
// process.
PyTypeObject* g_span_type = nullptr;

PyType_Slot kSpanTypeSlots[] = {{Py_tp_doc, const_cast<char*>("")}, {0, nullptr}};
// DISALLOW_INSTANTIATION makes a call of the class raise TypeError: Python uses it for its
// attributes, not for objects.
PyType_Spec kSpanTypeSpec = {"vorn.sensor.j4.j4.SpanType", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSpanTypeSlots};

}  // namespace

PyTypeObject* span_type_type() {
  return type_with_texts(&g_span_type, &kSpanTypeSpec,
                         {{"TEST", "test"},
                          {"CACHE", "cache"},
                          {"FIXTURE", "fixture"},
                          {"TEARDOWN", "test.teardown"},
                          {"TEST_GEN", "test.gen"},
                          {"MAKE_ITEM", "py.test.make_item"},
                          {"PY_IMPORT", "py.import"},
                          {"TEST_CALL", "test.call"},
                          {"TEST_SETUP", "test.setup"},
                          {"PROGRAM_LOAD", "program.load"},
                          {"PYTEST_SESSION", "py.test_session"},
                          {"VORN_LOAD_INTERNAL", "vorn.load.internal"}});
}

}  // namespace vorn::j4
