// Fuzz target: field values drawn from the input, written by the piece
// codec's frame encoders, which the service and the client use for their
// Chunk, GetResponse and PutRequest frames (so the field numbers checked
// here are theirs). Then
//   - the length field must give the size of the rest of the frame;
//   - the body must be byte for byte what protobuf writes for the same
//     segment, and protobuf must decode it to the same values;
//   - the plain-form decoders must take it (segment, chunk view, and the
//     GetResponse view unless its code is negative, which the view leaves
//     to protobuf) to the same values.
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/pb/wire.h"
#include "tests/pb_fuzz/fuzz_check.h"

using namespace spedra;
using google::protobuf::util::MessageDifferencer;

namespace {

// Texts the service and the client send are UTF-8 (which protobuf checks
// on decoding); ASCII stands for them here.
std::string Text(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  for (char& c : s) c = static_cast<char>(c & 0x7f);
  return s;
}

uint32_t Checksum(FuzzedDataProvider& in, const std::string& piece) {
  return in.ConsumeBool() ? pb::CRC32(piece) : in.ConsumeIntegral<uint32_t>();
}

struct Encoded {
  std::unique_ptr<google::protobuf::Message> message;  // the same values, set through protobuf
  std::string url;
  bool encoded = false;
};

// The values of one message, set through protobuf and written by the
// codec's encoder of that message into `frame`.
Encoded Draw(FuzzedDataProvider& in, int kind, const std::string& piece, uint32_t id, bool continues,
             std::string& frame) {
  Encoded e;
  switch (kind) {
    case 0: {
      auto m = std::make_unique<Rpc::Chunk>();
      m->set_offset(in.ConsumeIntegral<uint64_t>());
      m->set_value(piece);
      m->set_checksum(Checksum(in, piece));
      m->set_blobhash(in.ConsumeIntegral<uint64_t>());
      e.encoded =
          pb::EncodeChunkFrame(frame, id, pb::ChunkView{m->offset(), piece, m->checksum(), m->blobhash()}, continues);
      e.url = pb::TypeURL<Rpc::Chunk>();
      e.message = std::move(m);
      break;
    }
    case 1: {
      auto m = std::make_unique<CacheServer::GetResponse>();
      m->set_code(static_cast<CacheServer::GetResponse::ReturnCode>(
          in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 4) : in.ConsumeIntegral<int32_t>()));
      m->set_nspace(Text(in, 64));
      m->set_key(Text(in, 300));
      m->set_size(in.ConsumeIntegral<uint64_t>());
      m->set_value(piece);
      m->set_checksum(Checksum(in, piece));
      m->set_blobhash(in.ConsumeIntegral<uint64_t>());
      const pb::GetResponseView v{m->code(), m->nspace(), m->key(), m->size(), piece, m->checksum(), m->blobhash()};
      e.encoded = pb::EncodeGetResponseFrame(frame, id, v, continues);
      e.url = pb::TypeURL<CacheServer::GetResponse>();
      e.message = std::move(m);
      break;
    }
    default: {
      auto m = std::make_unique<CacheServer::PutRequest>();
      m->set_nspace(Text(in, 64));
      m->set_key(Text(in, 300));
      m->set_size(in.ConsumeIntegral<uint64_t>());
      m->set_value(piece);
      m->set_checksum(Checksum(in, piece));
      m->set_expiration(in.ConsumeIntegral<int64_t>());
      m->set_retention(in.ConsumeIntegral<uint32_t>());
      m->set_creation(in.ConsumeIntegral<int64_t>());
      m->set_creationns(in.ConsumeIntegral<int64_t>());
      m->set_expirationns(in.ConsumeIntegral<int64_t>());
      m->set_blobhash(in.ConsumeIntegral<uint64_t>());
      pb::PutRequestView v;
      v.nspace = m->nspace();
      v.key = m->key();
      v.size = m->size();
      v.value = piece;
      v.checksum = m->checksum();
      v.expiration = m->expiration();
      v.retention = m->retention();
      v.creation = m->creation();
      v.creationNS = m->creationns();
      v.expirationNS = m->expirationns();
      v.blobHash = m->blobhash();
      e.encoded = pb::EncodePutRequestFrame(frame, id, v, continues);
      e.url = pb::TypeURL<CacheServer::PutRequest>();
      e.message = std::move(m);
      break;
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pb::fuzz::QuietProtobuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange(0, 2);
  const uint32_t id = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 3);
  const bool continues = in.ConsumeBool();
  const std::string piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 70000));

  // The frame buffer is reused from one frame to the next, as the senders do.
  static std::string frame;
  Encoded e = Draw(in, kind, piece, id, continues, frame);
  PB_FUZZ_CHECK(e.encoded, "encoder refused a frame well below 4 GiB");
  PB_FUZZ_CHECK(frame.size() >= 4 && pb::GetUint32LE(frame.data()) == frame.size() - 4,
                "length field does not give the segment's size");
  const std::string_view body = std::string_view(frame).substr(4);

  Rpc::Segment want;
  want.set_id(id);
  want.set_continues(continues);
  want.mutable_payload()->set_type_url(e.url);
  want.mutable_payload()->set_value(e.message->SerializeAsString());
  PB_FUZZ_CHECK(body == want.SerializeAsString(), "frame differs from protobuf's encoding");

  Rpc::Segment parsed;
  PB_FUZZ_CHECK(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())), "protobuf refused the frame");
  PB_FUZZ_CHECK(MessageDifferencer::Equals(parsed, want), "protobuf decodes other values");
  std::unique_ptr<google::protobuf::Message> message(e.message->New());
  PB_FUZZ_CHECK(message->ParseFromString(parsed.payload().value()), "protobuf refused the payload");
  PB_FUZZ_CHECK(MessageDifferencer::Equals(*message, *e.message), "protobuf decodes other payload values");

  // The plain-form decoders take what the encoder writes.
  Rpc::Segment fast;
  PB_FUZZ_CHECK(pb::DecodeSegmentInto(body, fast), "fast path refused an encoder's frame");
  pb::fuzz::CheckSameSegment(fast, parsed);
  const std::string& payload = parsed.payload().value();
  if (kind == 0) {
    const auto view = pb::DecodeChunkView(payload);
    PB_FUZZ_CHECK(view.has_value(), "chunk view refused an encoder's chunk");
    pb::fuzz::CheckSameChunk(*view, static_cast<const Rpc::Chunk&>(*message));
  } else if (kind == 1) {
    const auto& get = static_cast<const CacheServer::GetResponse&>(*message);
    const auto view = pb::DecodeGetResponseView(payload);
    PB_FUZZ_CHECK(view.has_value() || get.code() < 0, "get response view refused an encoder's answer");
    if (view) pb::fuzz::CheckSameGetResponse(*view, get);
  }
  return 0;
}
