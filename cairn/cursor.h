// Cursor: walks the key/value pairs of one bucket in ascending key order.
//
// Results are Pair values: `key` is empty (nullopt) when there is no pair
// (empty bucket, past the last or before the first pair); `value` is nullopt
// when the pair names a nested bucket. Keys and values are views into the
// database's memory, valid until the transaction ends; copy what must
// outlive it.
//
// A cursor positioned by Seek past the last key stays past the end, so a
// following Prev returns the last pair. Leaves emptied by deletes in the
// current write transaction are skipped in both directions. A damaged file
// never crashes a walk: the movement returns no pair and Err() (and the
// transaction's Err()) hold the ErrCorrupt error.
//
// Cursors come from Bucket::Cursor and Tx::Cursor; they move but do not
// copy.
//
// Thread-safety: none; a cursor belongs to its transaction's thread and is
// valid only while that transaction is open.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "cairn/errors.h"

namespace spedra::cairn {

class Bucket;
class CursorImpl;

struct Pair {
  std::optional<std::string_view> key;    // nullopt: no pair
  std::optional<std::string_view> value;  // nullopt: nested bucket (or no pair)
};

class Cursor {
 public:
  ~Cursor();
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;

  cairn::Bucket* Bucket() const;

  Pair First();
  Pair Last();
  Pair Next();
  Pair Prev();
  // The first pair whose key is >= seek.
  Pair Seek(std::string_view seek);
  // Removes the pair at the cursor: ErrTxClosed, ErrTxNotWritable, or
  // ErrIncompatibleValue on a nested bucket. The cursor is not moved.
  Status Delete();

  // The damage met by the last movement, if any.
  const std::optional<Error>& Err() const;

 private:
  friend class BucketImpl;
  explicit Cursor(std::unique_ptr<CursorImpl> impl);

  std::unique_ptr<CursorImpl> impl_;
};

}  // namespace spedra::cairn
