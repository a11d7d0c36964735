/*
 * Gathers size, creation time and blob hash from an open store file and streams its content
 * through a CountingReader, so bytesRead hears of each read while the put is under way.
 */
#include "internal/replication/send_item.h"

#include "pkg/pb/wire.h"

namespace spedra::replication {

merrors::Status SendItem(pb::Conn& conn, std::string_view ns, std::string_view key, mcache::File& file,
                         const mlog::Logger& logger, const std::vector<mlog::Field>& fields,
                         const std::function<void(size_t)>& bytesRead) {
  uint64_t blobHash = 0;
  if (auto bh = file.BlobHash(); bh) {
    // Sent as recorded: 1 is also the digest of content whose XXH64 is 0
    // or 1.
    blobHash = *bh;
  } else {
    std::vector<mlog::Field> f = fields;
    f.push_back(mlog::Err(bh.error()));
    logger.Warn("could not obtain blob hash", f);
  }
  const int64_t size = file.ExpectedSize();
  // Must come before the cast to unsigned, where -1 would turn into 2^64 - 1.
  if (size < 0) return merrors::Failf("no size information");
  CountingReader reader(file, bytesRead);
  return conn.Put(pb::Context::Background(), ns, key, file.Creation(), static_cast<uint64_t>(size), blobHash, reader);
}

}  // namespace spedra::replication
