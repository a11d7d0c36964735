/*
 * Writes and reads the protobuf wire format by hand for frames that carry a value piece. An
 * encoder first gathers the message's fields below and above the piece in two strings, then
 * EncodePieceParts works out the nested lengths and writes everything around the piece; the
 * whole-frame variants append the piece, the others leave it to the caller. Decoders eat a
 * string_view from the front and give up at the first form they do not handle, so the caller can
 * turn to protobuf. SegmentPool keeps decoded segments so that DecodeSegmentInto can refill their
 * buffers.
 */
#include "pkg/pb/piece_codec.h"

#include <google/protobuf/unknown_field_set.h>

#include "pkg/pb/wire.h"

namespace spedra::pb {
namespace {

// Seven bits fit in a byte: 127 takes 1, 128 takes 2, 65536 takes 3, a full 64-bit value 10. Must
// agree with AppendVarint, because lengths are computed with this before the bytes they cover are
// written.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

constexpr int kWireVarint = 0;
constexpr int kWireBytes = 2;

// Field 3 with wire type 2 gives 26. Field numbers up to 15 give tags below 128, a single byte,
// and the decoders rely on this when they read a tag with a limit of one byte. Being constexpr, it
// can also serve as a case label.
constexpr uint64_t Tag(int field, int wireType) {
  return static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType);
}

// The field numbers of the messages this file writes and reads.
namespace segment_field {
constexpr int kId = 1, kPayload = 2, kContinues = 3;
}
namespace any_field {
constexpr int kTypeURL = 1, kValue = 2;
}
namespace chunk_field {
constexpr int kOffset = 1, kValue = 2, kChecksum = 3, kBlobHash = 4;
}
namespace get_response_field {
constexpr int kCode = 1, kNspace = 2, kKey = 3, kSize = 4, kValue = 5, kChecksum = 6, kBlobHash = 7;
}
namespace put_request_field {
constexpr int kNspace = 1, kKey = 2, kSize = 3, kValue = 4, kChecksum = 5, kExpiration = 6, kRetention = 7,
              kCreation = 8, kCreationNS = 9, kExpirationNS = 10, kBlobHash = 11;
}

void AppendTag(std::string& out, int field, int wireType) { AppendVarint(out, Tag(field, wireType)); }

// The wire type fills just the three low bits, which cannot change the number of bytes, so it is
// not needed here.
size_t TagSize(int field) { return VarintSize(static_cast<uint64_t>(field) << 3); }

// Reads a varint of at most `maxBytes` bytes whose last byte is not a
// redundant zero; false on anything else.
bool ReadVarint(std::string_view& in, uint64_t& out, size_t maxBytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < maxBytes && i < in.size(); ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    // Nine bytes have supplied 63 bits, so the tenth may add one bit and must not continue.
    if (i == 9 && b > 1) return false;  // beyond 64 bits
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing, as in 0x80 0x00 for zero, so this is not the shortest
      // form.
      if (b == 0 && i > 0) return false;
      // Input and result change on success alone; a failed read leaves both as they were.
      in.remove_prefix(i + 1);
      out = v;
      return true;
    }
  }
  return false;
}

// A length-delimited field's bytes.
bool ReadBytes(std::string_view& in, std::string_view& out) {
  uint64_t n = 0;
  // The length is checked against what remains before the view is cut, so a field that claims more
  // bytes than there are is refused. The result points into the input and lives no longer than it.
  if (!ReadVarint(in, n, 5) || n > in.size()) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// A uint64 or uint32 field's varint (protobuf truncates a uint32 that does
// not fit; such odd forms are left to it).
bool ReadUint64(std::string_view& in, uint64_t& out) { return ReadVarint(in, out, 10); }
bool ReadUint32(std::string_view& in, uint32_t& out) {
  uint64_t v = 0;
  // Five bytes can carry 35 bits, so the range needs its own check.
  if (!ReadVarint(in, v, 5) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// ASCII text is valid UTF-8 by definition, which spares a full check. The cast matters where char
// is signed: bytes from 0x80 up would otherwise compare as negative.
bool Ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Appends the protobuf encoding of one field when its value is not the
// proto3 default (0 / empty), as the encoder does. Signed fields are
// passed sign-extended (int64 without zig-zag).
void AppendVarintField(std::string& out, int field, uint64_t value) {
  if (value == 0) return;
  AppendTag(out, field, kWireVarint);
  AppendVarint(out, value);
}

void AppendBytesField(std::string& out, int field, std::string_view value) {
  if (value.empty()) return;
  AppendTag(out, field, kWireBytes);
  AppendVarint(out, value.size());
  out.append(value);
}

// A negative number becomes a very large one and takes ten varint bytes; -1 is written as the
// largest 64-bit value.
uint64_t SignExtended(int64_t v) { return static_cast<uint64_t>(v); }

// Writes the frame (length field, then the Segment) of stream `id` whose
// payload, of type `typeURL`, is the message
//   `before` + bytes field `pieceField` holding `piece` + `after`
// (`before` and `after` already encoded, fields below and above
// pieceField) around its piece: `head` gets what comes before the piece's
// bytes, `tail` what comes after them. The piece is only measured.
bool EncodePieceParts(std::string& head, std::string& tail, uint32_t id, std::string_view typeURL,
                      std::string_view before, int pieceField, size_t piece, std::string_view after, bool continues) {
  // Sizes are computed from the inside out, since in the output a length comes before what it
  // measures. A piece of 65536 bytes in field 2 takes 1 byte of tag, 3 of length and its own
  // bytes, 65540 in all; an empty piece takes nothing. The conditions here must match those used
  // for writing below, or the lengths would be wrong.
  const size_t pieceSize = piece == 0 ? 0 : TagSize(pieceField) + VarintSize(piece) + piece;
  const uint64_t message = before.size() + pieceSize + after.size();
  const uint64_t any =
      (typeURL.empty() ? 0 : TagSize(any_field::kTypeURL) + VarintSize(typeURL.size()) + typeURL.size()) +
      (message == 0 ? 0 : TagSize(any_field::kValue) + VarintSize(message) + message);
  const uint64_t segment = (id != 0 ? TagSize(segment_field::kId) + VarintSize(id) : 0) +
                           TagSize(segment_field::kPayload) + VarintSize(any) + any +
                           (continues ? TagSize(segment_field::kContinues) + 1 : 0);
  // Tested before anything is cleared, so on failure both output strings keep their contents.
  if (segment > UINT32_MAX) return false;
  head.clear();
  tail.clear();
  head.resize(4);
  PutUint32LE(head.data(), static_cast<uint32_t>(segment));
  AppendVarintField(head, segment_field::kId, id);
  // The payload is written even when it is empty, with length 0: a message field that is set
  // differs from one that is absent, unlike a zero number or an empty string.
  AppendTag(head, segment_field::kPayload, kWireBytes);
  AppendVarint(head, any);
  AppendBytesField(head, any_field::kTypeURL, typeURL);
  // A message of size 0 means that before, piece and after are all empty, so skipping the block
  // loses nothing.
  if (message != 0) {
    AppendTag(head, any_field::kValue, kWireBytes);
    AppendVarint(head, message);
    head.append(before);
    if (piece != 0) {
      AppendTag(head, pieceField, kWireBytes);
      AppendVarint(head, piece);
    }
    tail.append(after);
  }
  // The flag has a higher field number than the payload, so it belongs behind the piece, and the
  // tail can be non-empty even when the message has no fields after its piece.
  AppendVarintField(tail, segment_field::kContinues, continues ? 1 : 0);
  return true;
}

// The whole frame: head, piece and tail in one buffer.
bool EncodePieceFrame(std::string& frame, uint32_t id, std::string_view typeURL, std::string_view before,
                      int pieceField, std::string_view piece, std::string_view after, bool continues) {
  // Keeps its capacity between calls on the same thread, so that repeated frames need not allocate
  // it again; EncodePieceParts clears it.
  thread_local std::string tail;
  // Here the frame itself serves as the head and is cleared first, so the piece must not point
  // into it.
  if (!EncodePieceParts(frame, tail, id, typeURL, before, pieceField, piece.size(), after, continues)) return false;
  frame.reserve(frame.size() + piece.size() + tail.size());
  frame.append(piece);
  frame.append(tail);
  return true;
}

// The fields of a Chunk and of a GetResponse around their piece.
void ChunkFields(const ChunkView& chunk, std::string& before, std::string& after) {
  using namespace chunk_field;
  // Appends to both strings, which the callers pass empty. The calls must follow the field
  // numbers, and the split must fall at the value's own number, or the bytes would differ from
  // protobuf's.
  AppendVarintField(before, kOffset, chunk.offset);
  AppendVarintField(after, kChecksum, chunk.checksum);
  AppendVarintField(after, kBlobHash, chunk.blobHash);
}

void GetResponseFields(const GetResponseView& response, std::string& before, std::string& after) {
  using namespace get_response_field;
  // A negative code takes ten bytes this way, as protobuf writes an int32.
  AppendVarintField(before, kCode, SignExtended(response.code));
  AppendBytesField(before, kNspace, response.nspace);
  AppendBytesField(before, kKey, response.key);
  AppendVarintField(before, kSize, response.size);
  AppendVarintField(after, kChecksum, response.checksum);
  AppendVarintField(after, kBlobHash, response.blobHash);
}

void PutRequestFields(const PutRequestView& request, std::string& before, std::string& after) {
  using namespace put_request_field;
  // The value is field 4, so three fields go before it and seven after.
  AppendBytesField(before, kNspace, request.nspace);
  AppendBytesField(before, kKey, request.key);
  AppendVarintField(before, kSize, request.size);
  AppendVarintField(after, kChecksum, request.checksum);
  AppendVarintField(after, kExpiration, SignExtended(request.expiration));
  AppendVarintField(after, kRetention, request.retention);
  AppendVarintField(after, kCreation, SignExtended(request.creation));
  AppendVarintField(after, kCreationNS, SignExtended(request.creationNS));
  AppendVarintField(after, kExpirationNS, SignExtended(request.expirationNS));
  AppendVarintField(after, kBlobHash, request.blobHash);
}

}  // namespace

bool EncodeChunkFrame(std::string& frame, uint32_t id, const ChunkView& chunk, bool continues) {
  std::string before, after;
  ChunkFields(chunk, before, after);
  return EncodePieceFrame(frame, id, TypeURL<Rpc::Chunk>(), before, chunk_field::kValue, chunk.value, after, continues);
}

bool EncodeGetResponseFrame(std::string& frame, uint32_t id, const GetResponseView& response, bool continues) {
  std::string before, after;
  GetResponseFields(response, before, after);
  return EncodePieceFrame(frame, id, TypeURL<CacheServer::GetResponse>(), before, get_response_field::kValue,
                          response.value, after, continues);
}

bool EncodeChunkFrameAround(PieceFrame& out, uint32_t id, const ChunkView& chunk, bool continues) {
  std::string before, after;
  ChunkFields(chunk, before, after);
  return EncodePieceParts(out.head, out.tail, id, TypeURL<Rpc::Chunk>(), before, chunk_field::kValue,
                          chunk.value.size(), after, continues);
}

bool EncodeGetResponseFrameAround(PieceFrame& out, uint32_t id, const GetResponseView& response, bool continues) {
  std::string before, after;
  GetResponseFields(response, before, after);
  return EncodePieceParts(out.head, out.tail, id, TypeURL<CacheServer::GetResponse>(), before,
                          get_response_field::kValue, response.value.size(), after, continues);
}

bool EncodePutRequestFrame(std::string& frame, uint32_t id, const PutRequestView& request, bool continues) {
  std::string before, after;
  PutRequestFields(request, before, after);
  return EncodePieceFrame(frame, id, TypeURL<CacheServer::PutRequest>(), before, put_request_field::kValue,
                          request.value, after, continues);
}

bool EncodePutRequestFrameAround(PieceFrame& out, uint32_t id, const PutRequestView& request, bool continues) {
  std::string before, after;
  PutRequestFields(request, before, after);
  return EncodePieceParts(out.head, out.tail, id, TypeURL<CacheServer::PutRequest>(), before, put_request_field::kValue,
                          request.value.size(), after, continues);
}

// The returned value is a view into the input, so the input must outlive the result. Empty input
// is a valid message with every field at its default.
std::optional<ChunkView> DecodeChunkView(std::string_view in) {
  // A field that appears twice keeps its last value, as protobuf does.
  using namespace chunk_field;
  ChunkView out;
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(in, tag, 1)) return std::nullopt;
    bool ok = false;
    switch (tag) {
      case Tag(kOffset, kWireVarint):
        ok = ReadUint64(in, out.offset);
        break;
      case Tag(kValue, kWireBytes):
        ok = ReadBytes(in, out.value);
        break;
      case Tag(kChecksum, kWireVarint):
        ok = ReadUint32(in, out.checksum);
        break;
      case Tag(kBlobHash, kWireVarint):
        ok = ReadUint64(in, out.blobHash);
        break;
      // An unknown field, or a known one with another wire type, leaves ok false and ends the
      // decoding.
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

std::optional<GetResponseView> DecodeGetResponseView(std::string_view in) {
  // The texts are strings, which protobuf checks as UTF-8: only ASCII is
  // taken here.
  using namespace get_response_field;
  GetResponseView out;
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(in, tag, 1)) return std::nullopt;
    bool ok = false;
    uint32_t code = 0;
    switch (tag) {
      case Tag(kCode, kWireVarint):
        // A negative code arrives as ten bytes and fails the five-byte limit, so it goes to the
        // caller's fallback, as does a value above INT32_MAX.
        ok = ReadUint32(in, code) && code <= INT32_MAX;
        out.code = static_cast<int32_t>(code);
        break;
      case Tag(kNspace, kWireBytes):
        ok = ReadBytes(in, out.nspace) && Ascii(out.nspace);
        break;
      case Tag(kKey, kWireBytes):
        ok = ReadBytes(in, out.key) && Ascii(out.key);
        break;
      case Tag(kSize, kWireVarint):
        ok = ReadUint64(in, out.size);
        break;
      case Tag(kValue, kWireBytes):
        ok = ReadBytes(in, out.value);
        break;
      case Tag(kChecksum, kWireVarint):
        ok = ReadUint32(in, out.checksum);
        break;
      case Tag(kBlobHash, kWireVarint):
        ok = ReadUint64(in, out.blobHash);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

// Fields are gathered in locals and written to the segment after the whole input has been
// accepted, so a false result leaves it untouched for the fallback. The input must not lie in the
// segment's own strings, which are overwritten at the end.
bool DecodeSegmentInto(std::string_view in, Rpc::Segment& out) {
  // Protobuf merges a repeated message field, so a second payload is left
  // to it; scalars keep their last value.
  uint32_t id = 0;
  bool continues = false;
  bool payload = false;
  std::string_view url, value;
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(in, tag, 1)) return false;
    uint64_t v = 0;
    switch (tag) {
      case Tag(segment_field::kId, kWireVarint):
        if (!ReadUint32(in, id)) return false;
        break;
      case Tag(segment_field::kPayload, kWireBytes): {
        std::string_view any;
        if (payload || !ReadBytes(in, any)) return false;
        payload = true;
        bool haveURL = false, haveValue = false;
        // Type URL and value may come in either order, but at most once each. Reading goes through
        // the payload's own view, so an inner length cannot reach into the Segment's later fields.
        while (!any.empty()) {
          uint64_t anyTag = 0;
          if (!ReadVarint(any, anyTag, 1)) return false;
          if (anyTag == Tag(any_field::kTypeURL, kWireBytes) && !haveURL) {
            if (!ReadBytes(any, url) || !Ascii(url)) return false;
            haveURL = true;
          } else if (anyTag == Tag(any_field::kValue, kWireBytes) && !haveValue) {
            if (!ReadBytes(any, value)) return false;
            haveValue = true;
          } else {
            return false;
          }
        }
        break;
      }
      case Tag(segment_field::kContinues, kWireVarint):
        if (!ReadVarint(in, v, 1) || v > 1) return false;
        continues = v == 1;
        break;
      default:
        return false;
    }
  }
  // Set even when the input had no such field, because a reused segment still holds the previous
  // frame's values.
  out.set_id(id);
  out.set_continues(continues);
  if (!payload) {
    // Without this a reused segment would keep showing the earlier frame's payload.
    out.clear_payload();
    return true;
  }
  google::protobuf::Any* any = out.mutable_payload();
  // Assigning into the existing strings reuses their capacity. A part that was absent is an empty
  // view here and so clears the old text.
  any->mutable_type_url()->assign(url);
  any->mutable_value()->assign(value);
  return true;
}

std::optional<SegmentHead> ParseSegmentHead(std::string_view prefix, size_t size) {
  SegmentHead head;
  std::string_view in = prefix;
  // Offset in the Segment of the next unread byte, as the number of prefix bytes consumed.
  auto at = [&] { return prefix.size() - in.size(); };
  // There is no test for an empty view: a prefix that runs out before the payload's tag makes the
  // varint read fail and gives nullopt.
  for (;;) {
    uint64_t tag = 0;
    if (!ReadVarint(in, tag, 1)) return std::nullopt;
    uint64_t v = 0;
    if (tag == Tag(segment_field::kId, kWireVarint)) {
      if (!ReadUint32(in, head.id)) return std::nullopt;
    } else if (tag == Tag(segment_field::kContinues, kWireVarint)) {
      if (!ReadVarint(in, v, 1) || v > 1) return std::nullopt;
      head.continues = v == 1;
    } else if (tag == Tag(segment_field::kPayload, kWireBytes)) {
      break;
    } else {
      return std::nullopt;
    }
  }
  uint64_t any = 0;
  if (!ReadVarint(in, any, 5)) return std::nullopt;
  head.payloadEnd = at() + any;
  // Compared with the size of the whole Segment, not of the prefix, as the payload usually runs
  // past the prefix.
  if (head.payloadEnd > size) return std::nullopt;
  uint64_t tag = 0;
  // Stricter than DecodeSegmentInto: the type URL must come first, lie wholly in the prefix and be
  // followed by the value.
  if (!ReadVarint(in, tag, 1) || tag != Tag(any_field::kTypeURL, kWireBytes)) return std::nullopt;
  if (!ReadBytes(in, head.typeURL) || !Ascii(head.typeURL)) return std::nullopt;
  if (!ReadVarint(in, tag, 1) || tag != Tag(any_field::kValue, kWireBytes)) return std::nullopt;
  uint64_t value = 0;
  if (!ReadVarint(in, value, 5)) return std::nullopt;
  // Example: id 3 (2 bytes), payload tag and length (4), a type URL of 10 characters (12) and the
  // value's tag and length (4) put the start at 22. With a value of 65536 bytes the payload length
  // is 65552, counted from offset 6, so it ends at 65558, which is 22 + 65536 as required below.
  head.valueStart = at();
  head.valueSize = value;
  // The value must end the payload: nothing of it comes after.
  if (head.valueStart + value != head.payloadEnd) return std::nullopt;
  return head;
}

// An empty tail is accepted and keeps the flag found in the head; of several flags the last
// counts. When the result is false, the flag may already have been changed by an earlier one.
bool ParseSegmentTail(std::string_view tail, SegmentHead& head) {
  while (!tail.empty()) {
    uint64_t tag = 0, v = 0;
    if (!ReadVarint(tail, tag, 1) || tag != Tag(segment_field::kContinues, kWireVarint)) return false;
    if (!ReadVarint(tail, v, 1) || v > 1) return false;
    head.continues = v == 1;
  }
  return true;
}

bool Reusable(const Rpc::Segment& segment) {
  // Protobuf makes its empty unknown-field set on first use, behind a guard
  // the thread sanitizer cannot see in the uninstrumented library; making
  // it here, behind this function's own guard, orders that first use
  // before every later check on any thread.
  static const bool emptySetMade = (google::protobuf::UnknownFieldSet::default_instance(), true);
  (void)emptySetMade;
  // DecodeSegmentInto overwrites the known fields and does not touch unknown ones, so any left in
  // the segment or its payload would pass into the next frame.
  auto empty = [](const google::protobuf::Message& m) { return m.GetReflection()->GetUnknownFields(m).empty(); };
  return empty(segment) && (!segment.has_payload() || empty(segment.payload()));
}

// Hands out the segment given back last. Its old contents are still in place, so it is meant to be
// overwritten by a decoder, not read as an empty one.
Rpc::Segment SegmentPool::Take() {
  msync::MutexLock lock(&lock_);
  if (segments_.empty()) return Rpc::Segment();
  Rpc::Segment s = std::move(segments_.back());
  segments_.pop_back();
  return s;
}

void SegmentPool::Give(Rpc::Segment&& segment) {
  // Checked before the lock is taken, which keeps the reflection work outside it.
  if (!Reusable(segment)) return;
  msync::MutexLock lock(&lock_);
  // When the pool is full nothing is moved from, and the segment stays with the caller, whose own
  // destruction frees it.
  if (segments_.size() < max_) segments_.push_back(std::move(segment));
}

}  // namespace spedra::pb
