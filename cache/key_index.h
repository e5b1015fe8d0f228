#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kestrin {

// Where a cached key lives. `slot` is the entry's slot in its block's ring rather than its
// position: positions shift whenever a full FIFO block advances its head, slots do not.
struct ItemLocation {
  std::uint64_t key;
  std::uint64_t block_index;
  std::uint64_t slot;
};

// The cache's key index: an open-addressing hash map from key to (block index, slot), with
// linear probing and backward-shift deletion (no tombstones), 16 bytes a bucket and at most
// 7/8 full. Keys below a dense bound, if one is given, skip the hash: they index an array of 4
// bytes a key directly, for owners whose keys are small indices of their own. An owner that tags
// its indices (a tag in the high 32 bits, changing each time an index is reused) has the dense
// part indexed by the low 32 bits alone, and promises never to hold two keys whose low bits
// agree. Iteration follows the array, then the bucket order, which is neither insertion nor
// recency order; a tagged dense key is visited by its low bits. A growing dense part (for a bound
// of at most 2^16 keys) starts small and doubles, up to its bound, when a key past it is
// inserted: until then such a key is simply absent, and it never enters the hashed part.
// Block indices below kMaxBlocks and slots below 2^48 fit; a dense key's block index below
// kMaxDenseBlocks and slot below kDenseSlotLimit (see dense_fits). Not thread-safe.
class KeyIndex {
 public:
  static constexpr std::uint64_t kMaxBlocks = 65535;
  static constexpr std::uint64_t kMaxDenseBlocks = 8;
  static constexpr std::uint64_t kDenseSlotLimit = std::uint64_t{1} << 28;

  // Whether a cache of `block_count` blocks whose slots stay below `slot_count` may index keys
  // densely.
  static bool dense_fits(std::uint64_t block_count, std::uint64_t slot_count) {
    return block_count <= kMaxDenseBlocks && slot_count <= kDenseSlotLimit;
  }

  KeyIndex() = default;
  // Keys below `dense_bound` (their low 32 bits with `tagged`) are located by direct indexing.
  // Throws AllocationFailure.
  explicit KeyIndex(std::uint64_t dense_bound, bool tagged = false, bool grow_dense = false);
  KeyIndex(const KeyIndex& other);
  KeyIndex& operator=(const KeyIndex& other);
  // A moved-from index is empty.
  KeyIndex(KeyIndex&& other) noexcept;
  KeyIndex& operator=(KeyIndex&& other) noexcept;
  ~KeyIndex() = default;

  std::uint64_t size() const { return size_ + dense_size_; }
  bool contains(std::uint64_t key) const {
    const std::uint64_t dense_key = key & dense_mask_;
    if (dense_key < dense_bound_) return dense_[dense_key] != kDenseEmpty;
    return find_bucket(key) != kNotFound;
  }
  // Fills `location` and returns true when the key is present.
  bool find(std::uint64_t key, ItemLocation& location) const {
    const std::uint64_t dense_key = key & dense_mask_;
    if (dense_key < dense_bound_) {
      const std::uint32_t stored = dense_[dense_key];
      if (stored == kDenseEmpty) return false;
      location = unpack_dense(key, stored);
      return true;
    }
    return find_hashed(key, location);
  }
  // No bucket: what find_bucket gives for an absent key, and a hint with which insert_absent
  // probes for itself.
  static constexpr std::uint64_t kNotFound = ~std::uint64_t{0};
  // find, which for an absent key also leaves in `hint` where inserting it would go: an insert
  // that follows with the index unchanged in between then needs no probe of its own.
  bool find(std::uint64_t key, ItemLocation& location, std::uint64_t& hint) const {
    hint = kNotFound;
    if ((key & dense_mask_) < dense_bound_) return find(key, location);
    if (size_ == 0) return false;
    hint = probe(key);
    if (buckets_[hint].location == kEmpty) return false;
    location = unpack(buckets_[hint]);
    return true;
  }
  // May throw AllocationFailure, the index unchanged, unless the key is held or make_room_for
  // made room for it. A key with a dense cell takes it inline: a set records up to three keys.
  void insert_or_assign(std::uint64_t key, std::uint64_t block_index, std::uint64_t slot) {
    const std::uint64_t dense_key = key & dense_mask_;
    if (dense_key < dense_bound_) {
      assign_dense(dense_key, block_index, slot);
      return;
    }
    insert_or_assign_beyond_cells(key, block_index, slot);
  }
  // insert_or_assign of a key that find(key, location, hint) found absent, the index unchanged
  // since; as fast as the hint allows.
  void insert_absent(std::uint64_t key, std::uint64_t block_index, std::uint64_t slot,
                     std::uint64_t hint) {
    // A dense key or an empty table left no hint, and a table about to grow moves every bucket.
    if (hint == kNotFound || (key & dense_mask_) < dense_limit_ || full_after_one_more()) {
      insert_or_assign(key, block_index, slot);
      return;
    }
    buckets_[hint] = {key, pack(block_index, slot)};
    ++size_;
  }
  // Grows now if inserting `key`, which must be absent, would grow the table; true when it grew,
  // which invalidates any hint. An insert that makes room first cannot fail half-way.
  bool make_room_for(std::uint64_t key) {
    const std::uint64_t dense_key = key & dense_mask_;
    if (dense_key < dense_bound_) return false;
    if (dense_key < dense_limit_) {
      grow_dense(dense_key);
      return true;
    }
    if (!full_after_one_more()) return false;
    grow();
    return true;
  }
  // Returns whether the key was present.
  bool erase(std::uint64_t key) {
    const std::uint64_t dense_key = key & dense_mask_;
    if (dense_key < dense_bound_) {
      if (dense_[dense_key] == kDenseEmpty) return false;
      dense_[dense_key] = kDenseEmpty;
      --dense_size_;
      return true;
    }
    return erase_hashed(key);
  }
  // Keeps the storage for reuse.
  void clear();

  // Calls visit(ItemLocation) for every entry: dense keys in key order, then bucket order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::uint64_t key = 0; key < dense_bound_; ++key) {
      if (dense_[key] != kDenseEmpty) visit(unpack_dense(key, dense_[key]));
    }
    for (std::uint64_t bucket = 0; bucket < bucket_count_; ++bucket) {
      if (buckets_[bucket].location != kEmpty) visit(unpack(buckets_[bucket]));
    }
  }

 private:
  struct Bucket {
    std::uint64_t key;
    // block index in the top 16 bits, slot in the low 48; all ones marks an empty bucket.
    std::uint64_t location;
  };
  struct FreeDeleter {
    void operator()(void* storage) const { std::free(storage); }
  };

  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  // A dense key's cell holds its block index above kDenseSlotBits bits of slot, plus one, so
  // that zero-filled storage, which the system hands out lazily, is empty.
  static constexpr std::uint32_t kDenseEmpty = 0;
  static constexpr int kDenseSlotBits = 28;
  static constexpr int kSlotBits = 48;
  static constexpr std::uint64_t kWholeKey = ~std::uint64_t{0};
  static constexpr std::uint64_t kLowBits = 0xFFFFFFFFu;

  static std::uint64_t pack(std::uint64_t block_index, std::uint64_t slot) {
    return (block_index << kSlotBits) | slot;
  }
  static std::uint32_t pack_dense(std::uint64_t block_index, std::uint64_t slot) {
    return static_cast<std::uint32_t>(((block_index << kDenseSlotBits) | slot) + 1);
  }
  static ItemLocation unpack_dense(std::uint64_t key, std::uint32_t stored) {
    const std::uint64_t packed = stored - 1;
    return {key, packed >> kDenseSlotBits, packed & ((std::uint64_t{1} << kDenseSlotBits) - 1)};
  }
  static ItemLocation unpack(const Bucket& bucket) {
    return {bucket.key, bucket.location >> kSlotBits,
            bucket.location & ((std::uint64_t{1} << kSlotBits) - 1)};
  }
  void assign_dense(std::uint64_t dense_key, std::uint64_t block_index, std::uint64_t slot) {
    if (dense_[dense_key] == kDenseEmpty) ++dense_size_;
    dense_[dense_key] = pack_dense(block_index, slot);
  }
  // insert_or_assign of a key without a dense cell yet: a growing dense part's or a hashed one.
  void insert_or_assign_beyond_cells(std::uint64_t key, std::uint64_t block_index,
                                     std::uint64_t slot);
  bool erase_hashed(std::uint64_t key);
  std::uint64_t home(std::uint64_t key) const;
  // Whether one more key would fill the hashed part past three quarters: a linear probe for
  // an absent key takes about (1 + 1 / (1 - load)^2) / 2 buckets, 8.5 at 3/4 and 32 at 7/8.
  bool full_after_one_more() const { return (size_ + 1) * 4 > bucket_count_ * 3; }
  std::uint64_t find_bucket(std::uint64_t key) const;
  // The key's bucket, or the empty bucket that ends its probe run. Precondition: size_ > 0.
  std::uint64_t probe(std::uint64_t key) const;
  bool find_hashed(std::uint64_t key, ItemLocation& location) const;
  void copy_dense_from(const KeyIndex& other);
  void grow();
  // Puts a key known to be absent into a table known to have room.
  void place(std::uint64_t key, std::uint64_t packed_location);
  void allocate(std::uint64_t bucket_count);
  // Doubles the dense part until it covers `dense_key` (below dense_limit_).
  void grow_dense(std::uint64_t dense_key);

  std::unique_ptr<Bucket[], FreeDeleter> buckets_;
  std::uint64_t bucket_count_ = 0;
  // Keys in the buckets.
  std::uint64_t size_ = 0;
  std::unique_ptr<std::uint32_t[], FreeDeleter> dense_;
  // Keys below dense_bound_ have a cell; those below dense_limit_ never go to the buckets.
  std::uint64_t dense_bound_ = 0;
  std::uint64_t dense_limit_ = 0;
  std::uint64_t dense_size_ = 0;
  // What of a key indexes the dense part: all of it, or the low bits of a tagged key.
  std::uint64_t dense_mask_ = kWholeKey;
};

}  // namespace kestrin
