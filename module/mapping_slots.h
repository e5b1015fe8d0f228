#pragma once

#include <pybind11/pybind11.h>

namespace kestrin::python {

// Points KestrinImpl's subscript, item assignment, containment and length slots at C functions
// that serve an initialised exact KestrinImpl given an exact int key (and, to store, an exact
// tuple of a float and an int) without pybind11's dispatcher. Anything else goes to the slot
// functions registration left there, which call the bound pybind11 members, so conversions and
// errors stay theirs. Python subclasses keep those generic slots: CPython gives a subclass
// generic slots whenever the method it finds is not a slot wrapper, which also honours
// overrides. Call once, after the class is registered.
void install_mapping_slots(pybind11::handle kestrin_impl_type);

// Points the bound popitem function's method definition at a C function that serves popitem()
// on an initialised exact KestrinImpl and hands every other call to pybind11's dispatcher, so
// that the docstring, the signature, the errors and subclass overrides stay pybind11's. Call
// once, after install_mapping_slots.
void install_popitem_fast_path(pybind11::handle kestrin_impl_type);

}  // namespace kestrin::python
