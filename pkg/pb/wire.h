// The bytes of the Protobuf cache protocol, shared by the service and the
// client: the 20-byte preamble and its answer, frames (a little-endian
// 32-bit length, then one Rpc.Segment), type URLs and exact-URL unpacking,
// the pieces in which values travel (CRC-32 each, the blob hash on the
// piece that completes the value), the client error values and the
// process-wide id counter that numbers connections and client streams.
//
// Thread safety: everything here is a pure function or a constant, except
// Ider() (atomic) and WriteFrame, whose caller holds the connection's write
// lock so that frames never interleave.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cacheserver.pb.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "rpc.pb.h"

namespace spedra::pb {

inline constexpr size_t PreambleLen = 20;
inline constexpr size_t PreambleNameLen = 16;
inline constexpr size_t PreambleVersionLen = 4;
inline constexpr uint32_t PreambleVersion = 1;
inline constexpr std::string_view PreambleName = "ORVANE_CACHE";

// The largest value a client sends whole in one PutRequest, and the
// largest piece of a value.
inline size_t maxSegmentValueSize = 65536;
inline constexpr size_t kMaxPieceSize = 65536;

// Blob hash a split Put announces in its PutRequest; the real one follows
// in the last Chunk.
inline constexpr uint64_t kSplitBlobHashPlaceholder = 1;

// Client error values, compared by identity (merrors::Is).
inline constexpr merrors::Sentinel ErrNamespaceNotFound{"namespace not found"};
inline constexpr merrors::Sentinel ErrKeyNotFound{"key not found"};
inline constexpr merrors::Sentinel ErrSuperceded{"superceded"};
inline constexpr merrors::Sentinel errUnexpectedClosedConnection{"unexpected closed connection"};

inline constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";

// "type.googleapis.com/" + the message's full name.
std::string TypeURLOf(const google::protobuf::Message& message);
template <typename M>
const std::string& TypeURL() {
  static const std::string url = std::string(kTypeURLPrefix) + std::string(M::descriptor()->full_name());
  return url;
}

// Packs `message` into an Any under its type URL.
merrors::Status PackAny(const google::protobuf::Message& message, google::protobuf::Any* any);
// A Segment carrying `message`.
merrors::Result<Rpc::Segment> MakeSegment(uint32_t id, const google::protobuf::Message& message, bool continues);
// Decodes `any` into `out` only when its type URL is exactly M's (protobuf's
// own Any::Is looks only at the part after the last '/'). False on a
// different URL or an undecodable value.
template <typename M>
bool UnpackExact(const google::protobuf::Any& any, M* out) {
  return any.type_url() == TypeURL<M>() && out->ParseFromString(any.value());
}

// --- Preamble ----------------------------------------------------------------

using PreambleBytes = std::array<char, PreambleLen>;

// The client's preamble: "ORVANE_CACHE", NUL padding, version 1 LE.
PreambleBytes ClientPreamble(uint32_t version = PreambleVersion);
// A service answer: the text, NUL padding to 20 bytes (texts over 16 bytes
// are cut).
PreambleBytes PreambleAnswer(std::string_view text);

struct ParsedPreamble {
  std::string name;  // bytes 0-15 up to the first NUL
  uint32_t version = 0;
};
ParsedPreamble ParsePreamble(std::span<const char, PreambleLen> bytes);
// Bytes 0-15 of an answer with NUL bytes stripped from both ends.
std::string PreambleAnswerText(std::span<const char, PreambleLen> bytes);

// Writes the client preamble, reads the 20-byte answer and accepts only
// "OK"; otherwise closes `conn` and fails with "remote end did not agree
// with preamble: %q".
merrors::Status ClientHandshake(mnet::Conn& conn);

// --- Frames -------------------------------------------------------------------

void PutUint32LE(char* out, uint32_t v);
uint32_t GetUint32LE(const char* in);

// The length field and the encoded segment, as one buffer.
merrors::Result<std::string> EncodeFrame(const Rpc::Segment& segment);
// Writes one frame (length then body). The caller holds the write lock.
merrors::Status WriteFrame(mnet::Conn& conn, const Rpc::Segment& segment);
// Reads one frame whose body is at most `max_body` bytes; a longer one
// fails with "size %d is > max size %d" without reading the body. Reads
// nothing beyond the frame (FrameReader without read-ahead).
merrors::Result<Rpc::Segment> ReadFrame(mnet::Conn& conn, size_t max_body);

// --- Pieces ------------------------------------------------------------------

// CRC-32 (IEEE) of bytes (zlib's crc32; carry-less multiplication where
// the CPU has it).
uint32_t CRC32(std::string_view bytes);
// The CRC-32 of earlier bytes `crc` continued over `bytes`.
uint32_t CRC32Update(uint32_t crc, std::string_view bytes);
// zlib's table-driven form alone, for comparing.
uint32_t CRC32Portable(uint32_t crc, std::string_view bytes);
// XXH64 with seed 0; a digest of 0 counts as 1.
uint64_t BlobHash(std::string_view bytes);
// Streaming form of BlobHash.
class BlobHasher {
 public:
  BlobHasher();
  ~BlobHasher();
  BlobHasher(const BlobHasher&) = delete;
  BlobHasher& operator=(const BlobHasher&) = delete;
  void Update(std::string_view bytes);
  uint64_t Digest() const;

 private:
  void* state_;  // XXH64_state_t
};

// The Chunk of a later piece: offset, the piece, its CRC-32 and, when
// offset + piece reaches `size`, the blob hash.
Rpc::Chunk MakeChunk(uint64_t offset, std::string_view piece, uint64_t size, uint64_t blob_hash);
// Whether more segments follow a piece that ends at `end` of `size`.
inline bool PieceContinues(uint64_t end, uint64_t size) { return end < size; }

// --- Ids -----------------------------------------------------------------------

// The next value of the process-wide 32-bit counter (first value 1): the
// service's connection ids and the client's stream ids.
uint32_t Ider();

}  // namespace spedra::pb
