// The blob hash of an item kept with its file, in an extended attribute of
// the file, so that a read of a stored item learns it from the file it has
// opened: no read transaction, and it always belongs to the bytes read
// (file and attribute are one inode, whatever renames or replaces the
// item's path meanwhile). The tracking record stays what it was; files
// without the attribute (written before it was kept, the beta layer, file
// systems without user attributes) are read as before, from the record.
//
// Thread safety: functions of a descriptor the caller holds open.
#pragma once

#include <cstdint>
#include <optional>

namespace spedra::mcache {

// The attribute's name; its value is the blob hash's 8 big-endian bytes.
inline constexpr char kBlobHashAttribute[] = "user.spedra.blob_hash";

// Keeps `blobHash` (0 included) with the file open for writing at `fd`;
// where that cannot be done, reads fall back to the record.
void KeepBlobHashWithFile(int fd, uint64_t blobHash);

// The blob hash kept with the file open at `fd`, if any.
std::optional<uint64_t> BlobHashKeptWithFile(int fd);

}  // namespace spedra::mcache
