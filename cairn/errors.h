// Error values of the tracking database engine.
//
// Every error the engine returns is a merrors::Error tagged with one of the
// sentinels below, so callers test them with merrors::Is(err, cairn::ErrX).
// The texts are fixed: other components (and people reading logs) rely on
// them.
//
// A violated internal invariant, or misuse such as committing a transaction
// that Update manages, aborts: the message goes to stderr and the process
// ends with std::abort(). Inside a managed scope (Update, View, Batch) the
// transaction is rolled back first (Batch re-runs the offending function
// alone first, so the abort reaches its own caller).
//
// A damaged or hostile file is not an invariant violation: the read paths
// report it as an error tagged ErrCorrupt and never crash.
//
// Thread-safety: the sentinels are immutable.
#pragma once

#include "pkg/merrors/error.h"

namespace spedra::cairn {

using merrors::Error;
using merrors::Errorf;
using merrors::Result;
using merrors::Status;

inline constexpr merrors::Sentinel ErrDatabaseNotOpen{"database not open"};
inline constexpr merrors::Sentinel ErrDatabaseOpen{"database already open"};
inline constexpr merrors::Sentinel ErrInvalid{"invalid database"};
inline constexpr merrors::Sentinel ErrVersionMismatch{"version mismatch"};
inline constexpr merrors::Sentinel ErrChecksum{"checksum error"};
inline constexpr merrors::Sentinel ErrTimeout{"timeout"};
inline constexpr merrors::Sentinel ErrTxNotWritable{"tx not writable"};
inline constexpr merrors::Sentinel ErrTxClosed{"tx closed"};
inline constexpr merrors::Sentinel ErrDatabaseReadOnly{"database is in read-only mode"};
inline constexpr merrors::Sentinel ErrBucketNotFound{"bucket not found"};
inline constexpr merrors::Sentinel ErrBucketExists{"bucket already exists"};
inline constexpr merrors::Sentinel ErrBucketNameRequired{"bucket name required"};
inline constexpr merrors::Sentinel ErrKeyRequired{"key required"};
inline constexpr merrors::Sentinel ErrKeyTooLarge{"key too large"};
inline constexpr merrors::Sentinel ErrValueTooLarge{"value too large"};
inline constexpr merrors::Sentinel ErrIncompatibleValue{"incompatible value"};

// A damaged file: a page id outside the file, an element outside its page,
// a page of the wrong kind on a path, a cycle. The message names the page;
// this sentinel tags it.
inline constexpr merrors::Sentinel ErrCorrupt{"database file is corrupt"};

}  // namespace spedra::cairn
