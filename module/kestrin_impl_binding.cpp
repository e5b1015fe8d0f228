#include "module/kestrin_impl_binding.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "controller/kestrin.h"
#include "module/initialised_instance.h"
#include "module/mapping_slots.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

// KeyError carrying the key itself, as a dict raises it.
[[noreturn]] void raise_key_error(std::uint64_t key) {
  PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
  throw py::error_already_set();
}

CostSize get_present(Kestrin& self, std::uint64_t key) {
  const std::optional<CostSize> value = self.get_item(key);
  if (!value) raise_key_error(key);
  return *value;
}

CostSize get_or_default(Kestrin& self, std::uint64_t key, CostSize default_value) {
  return self.get_item(key).value_or(default_value);
}

void set_item(Kestrin& self, std::uint64_t key, CostSize value) {
  self.insert_item(key, value.first, value.second);
}

// The engine has no removal of a single key: `del` converts the key and changes nothing.
void delete_item(Kestrin&, std::uint64_t) {}

}  // namespace

void register_kestrin_impl(py::module_& module) {
  py::class_<Kestrin> cls(module, "KestrinImpl");
  cls.def(py::init<const std::string&>(), "Initialize Pipeline cache with config file path")
      .def("__getitem__", &get_present)
      .def("__setitem__", &set_item)
      .def("__delitem__", &delete_item)
      .def("__contains__", &Kestrin::contains)
      .def("__len__", &Kestrin::size)
      .def("__repr__", &Kestrin::get_current_config)
      .def("popitem", &Kestrin::popitem)
      .def("get", &get_or_default, py::arg("key"), py::arg("default") = CostSize{0.0, 0})
      .def("keys", &Kestrin::keys)
      .def("values", &Kestrin::values)
      .def("clear", &Kestrin::clear);
  // Getters built as methods, so that their signatures name the instance `self` as the
  // methods' do.
  cls.def_property_readonly("maxsize", py::cpp_function(&Kestrin::capacity, py::is_method(cls)))
      .def_property_readonly("currsize", py::cpp_function(&Kestrin::size, py::is_method(cls)))
      .def("empty", &Kestrin::empty);
  install_mapping_slots(cls);
  install_popitem_fast_path(cls);
}

}  // namespace kestrin::python
