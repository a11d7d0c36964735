// Writes the seed inputs of the piece codec fuzz targets, each encoded by
// protobuf: `gen_seeds DIR` fills DIR/<target>/. The checked-in corpus was
// made with it (tests/pb_fuzz/run --write-seeds).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cacheserver.pb.h"
#include "rpc.pb.h"

namespace {

std::string dir;

void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "gen_seeds: cannot write %s/%s/%s\n", dir.c_str(), target.c_str(), name.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): a single-threaded tool
  }
}

std::string SegmentOf(uint32_t id, const google::protobuf::Message& m, bool continues) {
  Rpc::Segment s;
  s.set_id(id);
  s.set_continues(continues);
  s.mutable_payload()->PackFrom(m);
  return s.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_seeds DIR\n");
    return 2;
  }
  dir = argv[1];

  Rpc::Chunk chunk;
  chunk.set_offset(65536);
  chunk.set_value("piece of a value");
  chunk.set_checksum(0xdeadbeef);
  chunk.set_blobhash(0x0123456789abcdef);
  Rpc::Chunk lastChunk = chunk;
  lastChunk.set_offset(~0ull);
  lastChunk.set_value(std::string(200, 'z'));
  Write("chunk", "chunk", chunk.SerializeAsString());
  Write("chunk", "chunk-large-offset", lastChunk.SerializeAsString());
  Write("chunk", "chunk-empty", "");
  // Two messages one after the other decode as one, the later fields
  // winning (or merging, for a message field).
  Write("chunk", "chunks-merged", chunk.SerializeAsString() + lastChunk.SerializeAsString());

  CacheServer::GetResponse get;
  get.set_code(CacheServer::GetResponse::OK);
  get.set_nspace("ns");
  get.set_key("some/key");
  get.set_size(1 << 20);
  get.set_value("first piece");
  get.set_checksum(12345);
  get.set_blobhash(1);
  CacheServer::GetResponse missing;
  missing.set_code(CacheServer::GetResponse::KEY_NOT_FOUND);
  missing.set_nspace("ns");
  missing.set_key("gone");
  Write("getresponse", "get-ok", get.SerializeAsString());
  Write("getresponse", "get-key-not-found", missing.SerializeAsString());
  Write("getresponse", "gets-merged", get.SerializeAsString() + missing.SerializeAsString());

  CacheServer::PutRequest put;
  put.set_nspace("ns");
  put.set_key("k");
  put.set_size(11);
  put.set_value("hello world");
  put.set_checksum(0x0d4a1185);
  put.set_creation(1700000000);
  put.set_creationns(1700000000123456789);
  put.set_blobhash(77);

  Rpc::Segment bare;
  bare.set_id(9);
  Rpc::Segment valueOnly;
  valueOnly.mutable_payload()->set_value("v");
  Rpc::Segment emptyPayload;
  emptyPayload.set_id(4);
  emptyPayload.mutable_payload();
  const std::vector<std::pair<std::string, std::string>> segments = {
      {"segment-chunk", SegmentOf(7, chunk, true)},
      {"segment-get", SegmentOf(1, get, true)},
      {"segment-put", SegmentOf(0xffffffff, put, false)},
      {"segment-no-payload", bare.SerializeAsString()},
      {"segment-empty-payload", emptyPayload.SerializeAsString()},
      {"segments-merged", SegmentOf(7, chunk, true) + valueOnly.SerializeAsString()},
  };
  // A run of frames for the reader form: each one length byte, then the
  // frame.
  std::string run;
  for (const auto& [name, bytes] : segments) {
    Write("segment", name, bytes);
    if (bytes.size() < 256) {
      run.push_back(static_cast<char>(bytes.size()));
      run += bytes;
    }
  }
  Write("segment", "run-of-frames", run);

  // Values for the round trip: any bytes give some (numbers are drawn from
  // the end, the piece from the front); the last byte picks the kind.
  for (int kind = 0; kind < 3; ++kind) {
    std::string bytes(96, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + kind * 11);
    bytes.back() = static_cast<char>(kind);
    Write("roundtrip", "values-" + std::to_string(kind), bytes);
  }
  return 0;
}
