/*
 * Maps 64-bit keys to a block and slot in two parts: a direct array indexed by the masked key, and
 * a linearly probed hash table for keys past the array's limit. An insertion that finds no cell
 * first tries to grow the array, then falls to the table, which doubles when it would get too
 * full. Growth and copying build the new storage before the old is released, so a failed
 * allocation leaves the index as it was.
 */
#include "cache/key_index.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/allocation_failure.h"
#include "common/mix64.h"

namespace kestrin {

namespace {

// Room for three keys: a simulation of a small cache holds a few.
constexpr std::uint64_t kInitialBuckets = 4;
constexpr std::uint64_t kInitialDenseCells = 8;
// A larger direct part is allocated whole: fresh pages, resident only where keys are written,
// and no growth holds the old part and the new at once.
constexpr std::uint64_t kGrowingDenseBound = std::uint64_t{1} << 16;

// Zero-filled by calloc: every cell empty, and no page touched before its key is.
std::uint32_t* allocate_dense(std::uint64_t cells) {
  const char* what_for = "the key index's dense part (4 bytes a key)";
  if (cells > SIZE_MAX / sizeof(std::uint32_t)) throw AllocationFailure(what_for, UINT64_MAX);
  auto* storage = static_cast<std::uint32_t*>(std::calloc(cells, sizeof(std::uint32_t)));
  if (storage == nullptr) throw AllocationFailure(what_for, cells * sizeof(std::uint32_t));
  return storage;
}

}  // namespace

// A dense_bound of 0 leaves only the hash table. Otherwise dense_limit_ bounds the keys the array
// may ever take and dense_bound_ counts the cells it has now: a growing bound of 1000 starts with
// 8 cells, while 100000 gets all its cells at once.
KeyIndex::KeyIndex(std::uint64_t dense_bound, bool tagged, bool grow_dense) {
  if (dense_bound == 0) return;
  dense_mask_ = tagged ? kLowBits : kWholeKey;
  const std::uint64_t cells = grow_dense && dense_bound <= kGrowingDenseBound
                                  ? std::min(dense_bound, kInitialDenseCells)
                                  : dense_bound;
  dense_.reset(allocate_dense(cells));
  dense_bound_ = cells;
  dense_limit_ = dense_bound;
}

// Needs dense_key below dense_limit_, or the cap could leave it no cell. With 8 cells and a limit
// of 100, key 20 doubles them to 32, and key 70 then gives 100, not 128.
void KeyIndex::grow_dense(std::uint64_t dense_key) {
  std::uint64_t cells = dense_bound_;
  while (cells <= dense_key) cells *= 2;
  cells = std::min(cells, dense_limit_);
  std::uint32_t* storage = allocate_dense(cells);
  std::memcpy(storage, dense_.get(), dense_bound_ * sizeof(std::uint32_t));
  dense_.reset(storage);
  dense_bound_ = cells;
}

// Buckets are copied byte for byte: a key's home depends only on the key and the bucket count, so
// the probe runs stay valid.
KeyIndex::KeyIndex(const KeyIndex& other) : size_(other.size_) {
  copy_dense_from(other);
  if (other.bucket_count_ == 0) return;
  allocate(other.bucket_count_);
  std::memcpy(buckets_.get(), other.buckets_.get(), bucket_count_ * sizeof(Bucket));
}

void KeyIndex::copy_dense_from(const KeyIndex& other) {
  if (other.dense_bound_ == 0) return;
  dense_.reset(allocate_dense(other.dense_bound_));
  std::memcpy(dense_.get(), other.dense_.get(), other.dense_bound_ * sizeof(std::uint32_t));
  dense_bound_ = other.dense_bound_;
  dense_limit_ = other.dense_limit_;
  dense_size_ = other.dense_size_;
  dense_mask_ = other.dense_mask_;
}

// The copy is complete before the move assignment replaces anything, so an allocation failure
// leaves this index unchanged.
KeyIndex& KeyIndex::operator=(const KeyIndex& other) {
  if (this != &other) *this = KeyIndex(other);
  return *this;
}

KeyIndex::KeyIndex(KeyIndex&& other) noexcept
    : buckets_(std::move(other.buckets_)),
      bucket_count_(std::exchange(other.bucket_count_, 0)),
      size_(std::exchange(other.size_, 0)),
      dense_(std::move(other.dense_)),
      dense_bound_(std::exchange(other.dense_bound_, 0)),
      dense_limit_(std::exchange(other.dense_limit_, 0)),
      dense_size_(std::exchange(other.dense_size_, 0)),
      dense_mask_(std::exchange(other.dense_mask_, kWholeKey)) {}

KeyIndex& KeyIndex::operator=(KeyIndex&& other) noexcept {
  buckets_ = std::move(other.buckets_);
  bucket_count_ = std::exchange(other.bucket_count_, 0);
  size_ = std::exchange(other.size_, 0);
  dense_ = std::move(other.dense_);
  dense_bound_ = std::exchange(other.dense_bound_, 0);
  dense_limit_ = std::exchange(other.dense_limit_, 0);
  dense_size_ = std::exchange(other.dense_size_, 0);
  dense_mask_ = std::exchange(other.dense_mask_, kWholeKey);
  return *this;
}

void KeyIndex::allocate(std::uint64_t bucket_count) {
  const char* what_for = "the key index (16 bytes a bucket)";
  if (bucket_count > SIZE_MAX / sizeof(Bucket)) throw AllocationFailure(what_for, UINT64_MAX);
  auto* buckets = static_cast<Bucket*>(std::malloc(bucket_count * sizeof(Bucket)));
  if (buckets == nullptr) throw AllocationFailure(what_for, bucket_count * sizeof(Bucket));
  // All ones in every byte marks every bucket empty.
  std::memset(buckets, 0xFF, bucket_count * sizeof(Bucket));
  buckets_.reset(buckets);
  bucket_count_ = bucket_count;
}

std::uint64_t KeyIndex::home(std::uint64_t key) const {
  // Callers' keys are often sequential; the mix spreads them over the table.
  return mix64(key) & (bucket_count_ - 1);
}

// The size check also covers a table never allocated, where the mask would wrap to all ones over
// null storage. The walk stops only at the key or an empty bucket, so at least one bucket must
// stay empty.
std::uint64_t KeyIndex::find_bucket(std::uint64_t key) const {
  if (size_ == 0) return kNotFound;
  const std::uint64_t mask = bucket_count_ - 1;
  for (std::uint64_t bucket = home(key);; bucket = (bucket + 1) & mask) {
    const Bucket& candidate = buckets_[bucket];
    if (candidate.location == kEmpty) return kNotFound;
    if (candidate.key == key) return bucket;
  }
}

std::uint64_t KeyIndex::probe(std::uint64_t key) const {
  const std::uint64_t mask = bucket_count_ - 1;
  for (std::uint64_t bucket = home(key);; bucket = (bucket + 1) & mask) {
    const Bucket& candidate = buckets_[bucket];
    if (candidate.location == kEmpty || candidate.key == key) return bucket;
  }
}

bool KeyIndex::find_hashed(std::uint64_t key, ItemLocation& location) const {
  const std::uint64_t bucket = find_bucket(key);
  if (bucket == kNotFound) return false;
  location = unpack(buckets_[bucket]);
  return true;
}

void KeyIndex::insert_or_assign_beyond_cells(std::uint64_t key, std::uint64_t block_index,
                                             std::uint64_t slot) {
  const std::uint64_t dense_key = key & dense_mask_;
  if (dense_key < dense_limit_) {
    grow_dense(dense_key);
    assign_dense(dense_key, block_index, slot);
    return;
  }
  // A held key is updated in place and never grows the table: re-recording where an entry went
  // cannot fail.
  if (bucket_count_ > 0) {
    const std::uint64_t bucket = probe(key);
    if (buckets_[bucket].location != kEmpty) {
      buckets_[bucket].location = pack(block_index, slot);
      return;
    }
    if (!full_after_one_more()) {
      buckets_[bucket] = {key, pack(block_index, slot)};
      ++size_;
      return;
    }
  }
  // The bucket found above means nothing once the table doubles and homes change, so place walks
  // again.
  grow();
  place(key, pack(block_index, slot));
}

bool KeyIndex::erase_hashed(std::uint64_t key) {
  std::uint64_t hole = find_bucket(key);
  if (hole == kNotFound) return false;
  const std::uint64_t mask = bucket_count_ - 1;
  // Backward shift: pull later entries of the probe run into the hole while that keeps each of
  // them reachable from its home bucket.
  for (std::uint64_t next = (hole + 1) & mask;; next = (next + 1) & mask) {
    Bucket& candidate = buckets_[next];
    if (candidate.location == kEmpty) break;
    const std::uint64_t candidate_home = home(candidate.key);
    // Distances are taken modulo the table, so runs may wrap round its end. With 8 buckets and the
    // hole at 2, an entry at 4 with home 1 is 3 steps out, at least the 2 back to the hole, and
    // moves; with home 3 it stays, as a lookup starting at 3 would miss it at 2.
    const bool reachable_from_hole = ((next - candidate_home) & mask) >= ((next - hole) & mask);
    if (reachable_from_hole) {
      buckets_[hole] = candidate;
      hole = next;
    }
  }
  buckets_[hole].location = kEmpty;
  --size_;
  return true;
}

// Both arrays keep their size for reuse. The direct part is wiped only if it holds a key, so an
// unused one has no pages touched.
void KeyIndex::clear() {
  if (bucket_count_ > 0) std::memset(buckets_.get(), 0xFF, bucket_count_ * sizeof(Bucket));
  size_ = 0;
  if (dense_size_ > 0) std::memset(dense_.get(), 0, dense_bound_ * sizeof(std::uint32_t));
  dense_size_ = 0;
}

void KeyIndex::grow() {
  // The grown table is complete before the old one goes, so a failed allocation loses nothing.
  KeyIndex grown;
  grown.allocate(bucket_count_ == 0 ? kInitialBuckets : bucket_count_ * 2);
  for (std::uint64_t bucket = 0; bucket < bucket_count_; ++bucket) {
    if (buckets_[bucket].location != kEmpty) {
      grown.place(buckets_[bucket].key, buckets_[bucket].location);
    }
  }
  // Only the table's members move across; the direct part of this index stays as it is.
  buckets_ = std::move(grown.buckets_);
  bucket_count_ = grown.bucket_count_;
  size_ = grown.size_;
}

// Needs an absent key and a free bucket: keys are not compared, so a held one would be stored
// twice, and in a full table the loop would never end.
void KeyIndex::place(std::uint64_t key, std::uint64_t packed_location) {
  const std::uint64_t mask = bucket_count_ - 1;
  std::uint64_t bucket = home(key);
  while (buckets_[bucket].location != kEmpty) bucket = (bucket + 1) & mask;
  buckets_[bucket] = {key, packed_location};
  ++size_;
}

}  // namespace kestrin
