#pragma once

// A key's hash and equality read in place for the exact ints and strs most keys are: the values
// PyObject_Hash and int's __eq__ give, without their dispatch. No Python code runs for either
// type, so reading them here changes nothing a caller could see.

#include "module/core/python_compat.h"

#include <cstdint>
#include <cstring>

namespace kestrin::core {

// An exact int's digits and its sign (-1, 0 or 1), from the layout the inlines of longintrepr.h
// read: from 3.12 the digit count above _PyLong_NON_SIZE_BITS and the sign in the bits below,
// before it the object's size, negative for a negative int.
struct IntDigits {
  const digit* digits;
  std::uintptr_t count;
  int sign;
};

inline IntDigits int_digits(PyObject* number) {
  static_assert(PyLong_SHIFT == 30, "an int's digits are read as 30-bit digits");
  const auto* object = reinterpret_cast<const PyLongObject*>(number);
#if PY_VERSION_HEX >= 0x030C0000
  const std::uintptr_t tag = object->long_value.lv_tag;
  return {object->long_value.ob_digit, tag >> _PyLong_NON_SIZE_BITS,
          1 - static_cast<int>(tag & _PyLong_SIGN_MASK)};
#else
  const Py_ssize_t size = Py_SIZE(number);
  return {object->ob_digit, static_cast<std::uintptr_t>(size < 0 ? -size : size),
          size < 0 ? -1 : (size > 0 ? 1 : 0)};
#endif
}

// hash(key), as PyObject_Hash gives it: -1 with an exception set. An int below 2^64 in size
// hashes to its size modulo 2^61 - 1 with its sign, -1 becoming -2, as CPython's numeric hash
// is defined; a str's hash is the one it keeps once computed.
[[gnu::always_inline]] inline Py_hash_t key_hash(PyObject* key) {
  static_assert(sizeof(Py_hash_t) == 8 && _PyHASH_BITS == 61, "the 64-bit numeric hash");
  if (PyLong_CheckExact(key)) {
    const IntDigits number = int_digits(key);
    // Three 30-bit digits hold 90 bits: the top one may use only 4 of them.
    if (number.count < 3 || (number.count == 3 && number.digits[2] >> 4 == 0)) {
      const digit* const digits = number.digits;
      std::uint64_t size = number.count == 0 ? 0 : digits[0];
      if (number.count > 1) size |= std::uint64_t{digits[1]} << PyLong_SHIFT;
      if (number.count > 2) size |= std::uint64_t{digits[2]} << (2 * PyLong_SHIFT);
      constexpr std::uint64_t kModulus = _PyHASH_MODULUS;
      std::uint64_t folded = (size & kModulus) + (size >> _PyHASH_BITS);
      if (folded >= kModulus) folded -= kModulus;
      const auto hash = static_cast<Py_hash_t>(folded);
      if (number.sign >= 0) return hash;
      return hash == 1 ? -2 : -hash;
    }
  } else if (PyUnicode_CheckExact(key)) {
    const Py_hash_t kept = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (kept != -1) return kept;
  }
  return PyObject_Hash(key);
}

// Whether two exact ints are equal: the same sign and digits.
inline bool equal_exact_ints(PyObject* held, PyObject* key) {
  const IntDigits ours = int_digits(held);
  const IntDigits theirs = int_digits(key);
  return ours.sign == theirs.sign && ours.count == theirs.count &&
         std::memcmp(ours.digits, theirs.digits, ours.count * sizeof(digit)) == 0;
}

}  // namespace kestrin::core
