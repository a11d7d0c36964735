/*
 * Turns messages into the byte layouts a cache connection carries, and back. A connection begins
 * with ClientHandshake, and frames follow only once the peer has answered OK. Outgoing messages go
 * through PackAny into a Segment and then through EncodeFrame into one buffer. Large values are
 * cut into Chunks whose last piece carries the hash of the whole value. Integers are laid out byte
 * by byte, so the layout doesn't depend on the host's byte order.
 */
#include "pkg/pb/wire.h"

#include <xxhash.h>

#include <atomic>
#include <cstring>

#include "pkg/mtext/quote.h"
#include "pkg/pb/frame_reader.h"

namespace spedra::pb {

std::string TypeURLOf(const google::protobuf::Message& message) {
  return std::string(kTypeURLPrefix) + std::string(message.GetDescriptor()->full_name());
}

// Serializes into a local string first, so a failed encoding leaves `any` as it was.
merrors::Status PackAny(const google::protobuf::Message& message, google::protobuf::Any* any) {
  std::string value;
  if (!message.SerializeToString(&value)) {
    return merrors::Failf("proto.Marshal error: {}", "cannot encode " + std::string(message.GetTypeName()));
  }
  any->set_type_url(TypeURLOf(message));
  any->set_value(std::move(value));
  return {};
}

merrors::Result<Rpc::Segment> MakeSegment(uint32_t id, const google::protobuf::Message& message, bool continues) {
  Rpc::Segment segment;
  segment.set_id(id);
  segment.set_continues(continues);
  // The message is packed straight into the segment's own payload; on failure the half-built
  // segment is dropped and only the error goes back.
  if (auto st = PackAny(message, segment.mutable_payload()); !st) return merrors::Fail(st.error());
  return segment;
}

PreambleBytes ClientPreamble(uint32_t version) {
  // Zero-filling supplies the padding: the 12-byte name leaves bytes 12-15 NUL, and version 1 then
  // fills bytes 16-19 as 01 00 00 00.
  PreambleBytes out{};
  std::memcpy(out.data(), PreambleName.data(), PreambleName.size());
  PutUint32LE(out.data() + PreambleNameLen, version);
  return out;
}

PreambleBytes PreambleAnswer(std::string_view text) {
  PreambleBytes out{};
  std::memcpy(out.data(), text.data(), std::min(text.size(), PreambleNameLen));
  return out;
}

ParsedPreamble ParsePreamble(std::span<const char, PreambleLen> bytes) {
  ParsedPreamble p;
  // A name that fills its field has no NUL to stop at, so the length limit keeps the scan out of
  // the version bytes.
  size_t n = 0;
  while (n < PreambleNameLen && bytes[n] != '\0') ++n;
  p.name.assign(bytes.data(), n);
  p.version = GetUint32LE(bytes.data() + PreambleNameLen);
  return p;
}

// Strips only at the ends: a NUL between other characters stays in the text and makes it differ
// from "OK".
std::string PreambleAnswerText(std::span<const char, PreambleLen> bytes) {
  std::string_view text(bytes.data(), PreambleNameLen);
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

// The preamble must go out before the answer is awaited. A failed write or read returns its own
// error without closing the connection here.
merrors::Status ClientHandshake(mnet::Conn& conn) {
  PreambleBytes out = ClientPreamble();
  if (auto st = conn.Write(std::string_view(out.data(), out.size())); !st) return st;
  PreambleBytes answer{};
  if (auto st = conn.ReadFull(answer); !st) return st;
  std::string text = PreambleAnswerText(answer);
  if (text != "OK") {
    (void)conn.Close();  // refused: the socket is given up either way
    return merrors::Failf("remote end did not agree with preamble: {}", mtext::Quote(text));
  }
  return {};
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void PutUint32LE(char* out, uint32_t v) {
  out[0] = static_cast<char>(v & 0xff);
  out[1] = static_cast<char>((v >> 8) & 0xff);
  out[2] = static_cast<char>((v >> 16) & 0xff);
  out[3] = static_cast<char>((v >> 24) & 0xff);
}

uint32_t GetUint32LE(const char* in) {
  // Plain char may be signed; without the unsigned view a byte such as 0xff would widen to
  // 0xffffffff and overwrite the higher bytes in the OR.
  const auto* u = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}

merrors::Result<std::string> EncodeFrame(const Rpc::Segment& segment) {
  std::string body;
  if (!segment.SerializeToString(&body)) {
    return merrors::Failf("error marshaling segment: cannot encode\n{}", segment.ShortDebugString());
  }
  std::string frame(4, '\0');
  // The length counts the body alone, not its own four bytes: a 300-byte body is preceded by 2c 01
  // 00 00. The cast loses nothing, as protobuf refuses to serialize messages over 2 GiB.
  PutUint32LE(frame.data(), static_cast<uint32_t>(body.size()));
  frame += body;
  return frame;
}

merrors::Status WriteFrame(mnet::Conn& conn, const Rpc::Segment& segment) {
  // Encoding finishes before the first byte is written, so a segment that can't be encoded leaves
  // the stream untouched.
  auto frame = EncodeFrame(segment);
  if (!frame) return merrors::Fail(frame.error());
  return conn.Write(*frame);
}

merrors::Result<Rpc::Segment> ReadFrame(mnet::Conn& conn, size_t max_body) {
  // Without read-ahead: another reader may take over the connection after.
  FrameReader reader(conn, nullptr, 0);
  std::string body;
  Rpc::Segment segment;
  if (auto st = reader.ReadSegment(body, max_body, segment); !st) return merrors::Fail(st.error());
  return segment;
}

uint64_t BlobHash(std::string_view bytes) {
  uint64_t h = XXH64(bytes.data(), bytes.size(), 0);
  // Keeps 0 free, because a Chunk without a blob hash also reads as 0. Digest must apply the same
  // mapping or the two forms would disagree.
  return h == 0 ? 1 : h;
}

// The hasher owns the heap state from here to the destructor, which is why copying is deleted. The
// reset must come before the first Update, and its seed must equal BlobHash's.
BlobHasher::BlobHasher() : state_(XXH64_createState()) { XXH64_reset(static_cast<XXH64_state_t*>(state_), 0); }
BlobHasher::~BlobHasher() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }
void BlobHasher::Update(std::string_view bytes) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), bytes.data(), bytes.size());
}
// Reading the digest leaves the state unchanged, so Update may go on afterwards.
uint64_t BlobHasher::Digest() const {
  uint64_t h = XXH64_digest(static_cast<XXH64_state_t*>(state_));
  return h == 0 ? 1 : h;
}

Rpc::Chunk MakeChunk(uint64_t offset, std::string_view piece, uint64_t size, uint64_t blob_hash) {
  Rpc::Chunk chunk;
  chunk.set_offset(offset);
  chunk.set_value(std::string(piece));
  chunk.set_checksum(CRC32(piece));
  // For a size of 4, "ab" at offset 0 ends at 2 and gets no hash, while "cd" at offset 2 ends at 4
  // and does. An empty value's single empty piece also counts as the last.
  if (offset + piece.size() >= size) chunk.set_blobhash(blob_hash);
  return chunk;
}

uint32_t Ider() {
  static std::atomic<uint32_t> id{0};
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because only the
  // number itself must be distinct; after 4294967295 the counter wraps to 0.
  return id.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace spedra::pb
