/*
 * Turns a call's arguments into a cache key in two ways that must agree: a hash computed in place,
 * and the real tuple. Keyword names are sorted first, so f(a=1, b=2) and f(b=2, a=1) share one
 * key. Both then walk the same layout, so a change to one needs the same change in the other and
 * in match.
 */
#include "module/core/call_key.h"

namespace kestrin::core {

namespace {

// CPython's tuple hash: xxHash's round over each item's hash, then the length, mangled as
// CPython mangles it.
class TupleHash {
 public:
  void add(Py_hash_t item) {
    acc_ += static_cast<Py_uhash_t>(item) * kPrime2;
    acc_ = (acc_ << kRotate) | (acc_ >> (8 * sizeof(Py_uhash_t) - kRotate));
    acc_ *= kPrime1;
  }

  Py_hash_t finish(Py_ssize_t length) const {
    const Py_uhash_t acc = acc_ + (static_cast<Py_uhash_t>(length) ^ (kPrime5 ^ 3527539UL));
    // CPython reserves -1 as the error result of a hash, so a genuine -1 is replaced.
    if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
    return static_cast<Py_hash_t>(acc);
  }

 private:
#if SIZEOF_PY_UHASH_T > 4
  static constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
  static constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
  static constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
  static constexpr unsigned kRotate = 31;
#else
  static constexpr Py_uhash_t kPrime1 = 2654435761UL;
  static constexpr Py_uhash_t kPrime2 = 2246822519UL;
  static constexpr Py_uhash_t kPrime5 = 374761393UL;
  static constexpr unsigned kRotate = 13;
#endif
  Py_uhash_t acc_ = kPrime5;
};

}  // namespace

// Sorts positions, not names: kwnames ("b", "a", "c") gives 1, 0, 2.
void KeywordOrder::sort(PyObject* kwnames) {
  if (size_ > kInline) {
    data_ = PyMem_New(Py_ssize_t, static_cast<std::size_t>(size_));
    // The null data_ is what ready() reports, and the destructor can free it harmlessly.
    if (data_ == nullptr) {
      PyErr_NoMemory();
      return;
    }
  }
  for (Py_ssize_t i = 0; i < size_; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    Py_ssize_t at = i;
    while (at > 0 && PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, data_[at - 1]), name) > 0) {
      data_[at] = data_[at - 1];
      --at;
    }
    data_[at] = i;
  }
}

Py_hash_t CallArguments::hash() const {
  TupleHash key;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    const Py_hash_t item = key_hash(args[i]);
    if (item == -1) return -1;
    key.add(item);
  }
  const Py_ssize_t keywords = order.size();
  // Without keywords the mark is left out, as in build.
  if (keywords == 0) return key.finish(nargs);
  const Py_hash_t separator = PyObject_Hash(mark);
  if (separator == -1) return -1;
  key.add(separator);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    const Py_ssize_t at = order[i];
    const Py_hash_t name = PyObject_Hash(PyTuple_GET_ITEM(kwnames, at));
    if (name == -1) return -1;
    const Py_hash_t value = key_hash(args[nargs + at]);
    if (value == -1) return -1;
    // Each pair gets a state of its own, since it is a nested tuple whose finished hash counts as
    // one item.
    TupleHash pair;
    pair.add(name);
    pair.add(value);
    key.add(pair.finish(2));
  }
  // For f(1, x=2) the length is 1 + 1 + 1 = 3: the argument, the mark and one pair.
  return key.finish(nargs + 1 + keywords);
}

PyObject* CallArguments::build() const {
  const Py_ssize_t keywords = order.size();
  PyObject* key = PyTuple_New(keywords == 0 ? nargs : nargs + 1 + keywords);
  if (key == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(key, i, Py_NewRef(args[i]));
  if (keywords == 0) return key;
  PyTuple_SET_ITEM(key, nargs, Py_NewRef(mark));
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    const Py_ssize_t at = order[i];
    PyObject* pair = PyTuple_Pack(2, PyTuple_GET_ITEM(kwnames, at), args[nargs + at]);
    if (pair == nullptr) {
      // Slots not yet filled are null, which the tuple's deallocation accepts.
      Py_DECREF(key);
      return nullptr;
    }
    // Hands the pair's only reference to the key.
    PyTuple_SET_ITEM(key, nargs + 1 + i, pair);
  }
  return key;
}

}  // namespace kestrin::core
