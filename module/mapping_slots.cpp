#include "module/mapping_slots.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "controller/kestrin.h"
#include "module/pybind11_pin.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

// The slots as registration left them: CPython's generic ones, which look the method up on
// the instance's type and call it.
struct GenericSlots {
  binaryfunc subscript = nullptr;
  objobjargproc assign_subscript = nullptr;
  objobjproc contains = nullptr;
  lenfunc mapping_length = nullptr;
  lenfunc sequence_length = nullptr;
};

GenericSlots generic;
PyTypeObject* kestrin_impl = nullptr;
const py::detail::type_info* kestrin_info = nullptr;

// The cache of an exact KestrinImpl whose __init__ has run, else nullptr. An exact instance
// has one value and holder, at index 0 whatever its layout.
Kestrin* initialised_cache(PyObject* self) {
  if (Py_TYPE(self) != kestrin_impl) return nullptr;
  const py::detail::value_and_holder held(reinterpret_cast<py::detail::instance*>(self),
                                          kestrin_info, 0, 0);
  return held.holder_constructed() ? held.value_ptr<Kestrin>() : nullptr;
}

// An exact int from 0 to 2^64 - 1; false for anything else. Its digits are read directly:
// PyLong_AsUnsignedLongLong copies an int of more than one digit a byte at a time, which costs
// more than the rest of a subscript. The layout is the one the inlines of longintrepr.h read:
// from 3.12 the digit count above _PyLong_NON_SIZE_BITS and the sign in the bits below, before
// it the object's size, negative for a negative int.
bool exact_uint64(PyObject* object, std::uint64_t& result) {
  static_assert(PyLong_SHIFT == 30, "an int's digits are read as 30-bit digits");
  if (!PyLong_CheckExact(object)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  const _PyLongValue& number = reinterpret_cast<const PyLongObject*>(object)->long_value;
  constexpr std::uintptr_t negative = 2;
  if ((number.lv_tag & _PyLong_SIGN_MASK) == negative) return false;
  const std::uintptr_t digits = number.lv_tag >> _PyLong_NON_SIZE_BITS;
  const digit* const digit_array = number.ob_digit;
#else
  if (Py_SIZE(object) < 0) return false;
  const auto digits = static_cast<std::uintptr_t>(Py_SIZE(object));
  const digit* const digit_array = reinterpret_cast<const PyLongObject*>(object)->ob_digit;
#endif
  // Three 30-bit digits hold 90 bits: the top one may use only 4 of them.
  if (digits > 3 || (digits == 3 && digit_array[2] >> 4 != 0)) return false;
  std::uint64_t value = 0;
  for (std::uintptr_t index = digits; index > 0; --index) {
    value = value << PyLong_SHIFT | digit_array[index - 1];
  }
  result = value;
  return true;
}

// An exact tuple of an exact float and an exact int in the size range.
bool exact_cost_size(PyObject* object, double& cost, std::uint64_t& size) {
  if (!PyTuple_CheckExact(object) || PyTuple_GET_SIZE(object) != 2) return false;
  PyObject* cost_object = PyTuple_GET_ITEM(object, 0);
  if (!PyFloat_CheckExact(cost_object)) return false;
  if (!exact_uint64(PyTuple_GET_ITEM(object, 1), size)) return false;
  cost = PyFloat_AS_DOUBLE(cost_object);
  return true;
}

PyObject* cost_size_tuple(const CostSize& value) {
  PyObject* cost = PyFloat_FromDouble(value.first);
  if (cost == nullptr) return nullptr;
  PyObject* size = PyLong_FromUnsignedLongLong(value.second);
  if (size == nullptr) {
    Py_DECREF(cost);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(cost);
    Py_DECREF(size);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, cost);
  PyTuple_SET_ITEM(pair, 1, size);
  return pair;
}

PyObject* subscript(PyObject* self, PyObject* key_object) {
  Kestrin* cache = initialised_cache(self);
  std::uint64_t key = 0;
  if (cache == nullptr || !exact_uint64(key_object, key)) {
    return generic.subscript(self, key_object);
  }
  try {
    const std::optional<CostSize> value = cache->get_item(key);
    if (!value) {
      // As the bound __getitem__ raises it: KeyError carrying the key.
      PyErr_SetObject(PyExc_KeyError, key_object);
      return nullptr;
    }
    return cost_size_tuple(*value);
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// Deletion (value nullptr) always takes the generic slot.
int assign_subscript(PyObject* self, PyObject* key_object, PyObject* value) {
  Kestrin* cache = initialised_cache(self);
  std::uint64_t key = 0;
  double cost = 0.0;
  std::uint64_t size = 0;
  if (cache == nullptr || value == nullptr || !exact_uint64(key_object, key) ||
      !exact_cost_size(value, cost, size)) {
    return generic.assign_subscript(self, key_object, value);
  }
  try {
    cache->insert_item(key, cost, size);
    return 0;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return -1;
  }
}

int contains(PyObject* self, PyObject* key_object) {
  const Kestrin* cache = initialised_cache(self);
  std::uint64_t key = 0;
  if (cache == nullptr || !exact_uint64(key_object, key)) return generic.contains(self, key_object);
  return cache->contains(key) ? 1 : 0;
}

// A size beyond Py_ssize_t goes to the generic slot, which raises OverflowError for it.
Py_ssize_t fast_length(PyObject* self, lenfunc fallback) {
  const Kestrin* cache = initialised_cache(self);
  if (cache == nullptr) return fallback(self);
  const std::uint64_t size = cache->size();
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return fallback(self);
  return static_cast<Py_ssize_t>(size);
}

Py_ssize_t mapping_length(PyObject* self) { return fast_length(self, generic.mapping_length); }

// len() asks the sequence slot before the mapping one.
Py_ssize_t sequence_length(PyObject* self) { return fast_length(self, generic.sequence_length); }

// pybind11's dispatcher for popitem, which the fast path below replaced in the bound function.
PyCFunctionWithKeywords popitem_dispatcher = nullptr;

// popitem() on an initialised exact KestrinImpl, with no other argument, in C; every other
// call (a subclass instance, arguments, an uninitialised instance) goes to the dispatcher.
// `record` is the bound function's self, pybind11's record of it, and args[0] the instance.
PyObject* popitem(PyObject* record, PyObject* args, PyObject* kwargs) {
  if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && PyTuple_GET_SIZE(args) == 1) {
    if (Kestrin* cache = initialised_cache(PyTuple_GET_ITEM(args, 0))) {
      try {
        const auto [key, value] = cache->popitem();
        PyObject* key_object = PyLong_FromUnsignedLongLong(key);
        if (key_object == nullptr) return nullptr;
        PyObject* value_object = cost_size_tuple(value);
        if (value_object == nullptr) {
          Py_DECREF(key_object);
          return nullptr;
        }
        PyObject* pair = PyTuple_New(2);
        if (pair == nullptr) {
          Py_DECREF(key_object);
          Py_DECREF(value_object);
          return nullptr;
        }
        PyTuple_SET_ITEM(pair, 0, key_object);
        PyTuple_SET_ITEM(pair, 1, value_object);
        return pair;
      } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
      }
    }
  }
  return popitem_dispatcher(record, args, kwargs);
}

}  // namespace

void install_popitem_fast_path(py::handle kestrin_impl_type) {
  if (kestrin_impl == nullptr ||
      kestrin_impl_type.ptr() != reinterpret_cast<PyObject*>(kestrin_impl)) {
    throw std::logic_error("install the mapping slots before popitem's fast path");
  }
  PyObject* bound = py::detail::get_function(kestrin_impl_type.attr("popitem")).ptr();
  if (!PyCFunction_Check(bound) || PyCFunction_GET_FLAGS(bound) != (METH_VARARGS | METH_KEYWORDS)) {
    throw std::logic_error("KestrinImpl.popitem is not a pybind11 function taking (args, kwargs)");
  }
  // The method definition belongs to this one function: pybind11 allocates one per function.
  PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(bound)->m_ml;
  popitem_dispatcher =
      reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(definition->ml_meth));
  definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&popitem));
}

void install_mapping_slots(py::handle kestrin_impl_type) {
  auto* type = reinterpret_cast<PyTypeObject*>(kestrin_impl_type.ptr());
  PyMappingMethods* mapping = type->tp_as_mapping;
  PySequenceMethods* sequence = type->tp_as_sequence;
  if (mapping == nullptr || sequence == nullptr) {
    throw std::logic_error("KestrinImpl was registered without mapping or sequence slots");
  }
  generic = {mapping->mp_subscript, mapping->mp_ass_subscript, sequence->sq_contains,
             mapping->mp_length, sequence->sq_length};
  if (generic.subscript == nullptr || generic.assign_subscript == nullptr ||
      generic.contains == nullptr || generic.mapping_length == nullptr ||
      generic.sequence_length == nullptr) {
    throw std::logic_error("KestrinImpl was registered without its generic mapping slots");
  }
  kestrin_info = py::detail::get_type_info(typeid(Kestrin), /*throw_if_missing=*/true);
  if (kestrin_info->type != type) {
    throw std::logic_error("KestrinImpl is not the type registered for Kestrin");
  }
  kestrin_impl = type;
  mapping->mp_subscript = &subscript;
  mapping->mp_ass_subscript = &assign_subscript;
  sequence->sq_contains = &contains;
  mapping->mp_length = &mapping_length;
  sequence->sq_length = &sequence_length;
  PyType_Modified(type);
}

}  // namespace kestrin::python
