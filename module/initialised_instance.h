#pragma once

#include <pybind11/pybind11.h>

#include "controller/kestrin.h"
#include "module/pybind11_pin.h"

namespace kestrin::python {

// The TypeError raised by every member of an instance whose __init__ never ran (made with
// KestrinImpl.__new__, or whose __init__ failed).
inline constexpr const char* uninitialised_instance_message =
    "_kestrin_impl.KestrinImpl.__init__() was not called on this instance: it holds no cache";

}  // namespace kestrin::python

namespace pybind11::detail {

// Every bound member reaches its Kestrin through this caster. pybind11's own would hand an
// instance without a constructed holder a freshly allocated, never constructed Kestrin. Any
// source file that binds or casts Kestrin must include this header, so that all use one caster.
template <>
class type_caster<kestrin::Kestrin> : public type_caster_base<kestrin::Kestrin> {
 public:
  bool load(handle source, bool convert) {
    return load_impl<type_caster<kestrin::Kestrin>>(source, convert);
  }

  // Called back by load_impl once the instance is known to hold a Kestrin.
  void load_value(value_and_holder&& held) {
    if (!held.holder_constructed()) {
      throw type_error(kestrin::python::uninitialised_instance_message);
    }
    type_caster_base<kestrin::Kestrin>::load_value(std::move(held));
  }
};

}  // namespace pybind11::detail
