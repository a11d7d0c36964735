// The request handlers of StandardHandlers but push and pull.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include <algorithm>
#include <limits>
#include <optional>

#include "internal/pbservice/handlers.h"
#include "internal/pbservice/wire_time.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mio/io.h"
#include "pkg/mtext/quote.h"
#include "pkg/pb/frame_reader.h"
#include "pkg/pb/limits.h"
#include "pkg/pb/piece_codec.h"
#include "product.h"

namespace spedra::pbservice {

namespace {

// The outcome a handler keeps and the frame logs and counts on every way
// out: "<line>" at debug level with status, status_code, the handler's own
// fields and the error; one "requests" count with the method and code.
struct RequestFrame {
  RequestFrame(const mlog::Logger& log, std::function<void(std::string_view, int)> countFn, std::string_view methodWord,
               std::string_view debugLine)
      : logger(log), count(std::move(countFn)), method(methodWord), line(debugLine) {}
  ~RequestFrame() {
    count(method, code);
    if (!logger.Enabled(mlog::Level::kDebug)) return;
    std::vector<mlog::Field> fields;
    if (prefix) prefix(fields);
    fields.push_back(mlog::String("status", status));
    fields.push_back(mlog::Int("status_code", code));
    if (suffix) suffix(fields);
    if (err) fields.push_back(mlog::Err(*err));
    logger.Debug(line, fields);
  }
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;

  const mlog::Logger& logger;
  std::function<void(std::string_view, int)> count;
  std::string_view method;
  std::string_view line;
  std::string status;
  int code = 0;
  std::optional<merrors::Error> err;
  std::function<void(std::vector<mlog::Field>&)> prefix;
  std::function<void(std::vector<mlog::Field>&)> suffix;
};

// Closes an item whose answer is already decided. The close of the last
// handle of a write verifies it and may fail (the write is then
// discarded): that goes to the log, since the peer has its answer.
void CloseItem(const mlog::Logger& log, mcache::File& file) {
  if (auto st = file.Close(); !st) log.Error("cache file close error", {mlog::Err(st.error())});
}

// Cache keys join namespace and key with a NUL byte: a namespace holding
// one would reach other items' records.
bool BadNamespace(std::string_view ns) { return ns.find('\0') != std::string_view::npos; }
merrors::Error BadNamespaceError() { return merrors::Error("namespace contains a NUL byte"); }

// Reads both streams of a listing to their end. Values beyond `keep` are
// read and dropped.
template <typename T, typename Keep, typename OnError>
void Gather(mcache::KeyStream<T>& stream, Keep keep, OnError onError) {
  bool valuesOpen = true;
  bool errorsOpen = true;
  auto drainErrors = [&] {
    for (;;) {
      auto e = stream.Errors().TryRecv();
      if (e) {
        onError(*e);
        continue;
      }
      if (stream.Errors().Closed()) {
        // Nothing can arrive after the close; take what came just before.
        while (auto late = stream.Errors().TryRecv()) onError(*late);
        errorsOpen = false;
      }
      return;
    }
  };
  while (valuesOpen || errorsOpen) {
    if (errorsOpen) drainErrors();
    if (valuesOpen) {
      std::optional<T> v;
      auto st = stream.Values().RecvFor(v, std::chrono::milliseconds(20));
      if (st == mchan::RecvStatus::kOk) {
        keep(std::move(*v));
      } else if (st == mchan::RecvStatus::kClosed) {
        valuesOpen = false;
      }
    } else if (errorsOpen) {
      std::optional<merrors::Error> e;
      auto st = stream.Errors().RecvFor(e, std::chrono::milliseconds(20));
      if (st == mchan::RecvStatus::kOk) onError(*e);
      if (st == mchan::RecvStatus::kClosed) errorsOpen = false;
    }
  }
}

}  // namespace

// --- Get ------------------------------------------------------------------------------------

// One get from its open to its last piece. The frame logs and counts when
// the job ends, after the item is closed. As the rest of an answer begun
// on the read loop, it sends the pieces.
struct StandardHandlers::GetJob : RequestHandlers::Rest {
  GetJob(StandardHandlers& h, const mlog::Logger& l, std::function<void(std::string_view, int)> count,
         uint32_t streamID, const CacheServer::GetRequest& request)
      : handlers(h), log(l), f(log, std::move(count), "get", "handled getRequest"), id(streamID), req(request) {
    f.suffix = [this](std::vector<mlog::Field>& out) {
      out.push_back(mlog::Int("size", size));
      out.push_back(mlog::Uint("blob_hash", blobHash));
    };
  }
  ~GetJob() override {
    if (file) CloseItem(log, *file);
  }
  GetJob(const GetJob&) = delete;
  GetJob& operator=(const GetJob&) = delete;

  bool Send(PBServiceConn& conn) override { return handlers.SendGet(*this, conn); }

  StandardHandlers& handlers;
  const mlog::Logger log;
  RequestFrame f;
  const uint32_t id;
  const CacheServer::GetRequest& req;
  std::shared_ptr<mcache::File> file;
  int64_t size = 0;
  uint64_t blobHash = 0;
  bool validate = false;
};

bool StandardHandlers::HandleGetRequest(const mlog::Logger& streamLog, const Rpc::Segment& segment,
                                        google::protobuf::Message& payload, PBServiceConn& pbsc,
                                        const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  bool keep = true;
  std::unique_ptr<GetJob> job =
      OpenGet(streamLog, segment.id(), static_cast<CacheServer::GetRequest&>(payload), pbsc, keep);
  return job ? SendGet(*job, pbsc) : keep;
}

std::unique_ptr<RequestHandlers::Rest> StandardHandlers::GetHere(const mlog::Logger& log, uint32_t id,
                                                                 const CacheServer::GetRequest& req,
                                                                 PBServiceConn& pbsc, std::span<char> buffer,
                                                                 bool& keep) {
  std::unique_ptr<GetJob> job = OpenGet(log, id, req, pbsc, keep);
  if (!job) return nullptr;
  // A long answer runs as a request task of its own.
  if (!SmallStoredItem(*job)) return job;
  keep = SendGet(*job, pbsc, buffer);
  return nullptr;
}

bool StandardHandlers::AnswerGet(GetJob& job, CacheServer::GetResponse::ReturnCode code, PBServiceConn& pbsc) {
  job.f.code = code;
  CacheServer::GetResponse r;
  r.set_code(code);
  r.set_nspace(job.req.nspace());
  r.set_key(job.req.key());
  return sendResponse(job.log, pbsc, job.id, r);
}

bool StandardHandlers::SmallStoredItem(const GetJob& job) {
  if (job.size > kMaxInlineGetBytes) return false;
  // A follower of a write in progress waits for the writer's pieces, which
  // may come through this very connection.
  return job.file->ReadsStoredItem();
}

std::unique_ptr<StandardHandlers::GetJob> StandardHandlers::OpenGet(const mlog::Logger& streamLog, uint32_t id,
                                                                    const CacheServer::GetRequest& req,
                                                                    PBServiceConn& pbsc, bool& keep) {
  auto job = std::make_unique<GetJob>(
      *this, streamLog.With({mlog::String("namespace", req.nspace()), mlog::String("key", req.key())}),
      RequestCounter(), id, req);
  const mlog::Logger& log = job->log;
  auto fail = [&](merrors::Error err) {
    job->f.status = "error";
    job->f.err = std::move(err);
    keep = AnswerGet(*job, CacheServer::GetResponse::ERROR, pbsc);
    return nullptr;
  };

  if (!Allowed(req.nspace(), pbsc, "get")) {
    job->f.status = "denied";
    keep = AnswerGet(*job, CacheServer::GetResponse::DENIED, pbsc);
    return nullptr;
  }
  if (BadNamespace(req.nspace())) return fail(BadNamespaceError());
  auto opened = cache->Open(req.nspace(), req.key());
  if (!opened) {
    if (merrors::Is(opened.error(), merrors::ErrNotExist)) {
      cacheMetrics.Misses->Add(1);
      job->f.status = "key not found";
      keep = AnswerGet(*job, CacheServer::GetResponse::KEY_NOT_FOUND, pbsc);
      return nullptr;
    }
    log.Error("get error", {mlog::Err(opened.error())});
    return fail(opened.error().Wrap("cache.open"));
  }
  cacheMetrics.Hits->Add(1);
  job->file = *opened;

  const int64_t expected = job->file->ExpectedSize();
  if (expected < 0) return fail(merrors::Error("cache.open error; no size information"));
  auto bh = job->file->BlobHash();
  if (!bh) {
    log.Error("get blob hash error", {mlog::Err(bh.error())});
    return fail(bh.error().Wrap("content.BlobHash"));
  }
  job->size = expected;
  job->blobHash = *bh;
  job->validate = agentCfg->Load()->ProtobufBlobHashValidateGets && job->blobHash != 0;
  return job;
}

bool StandardHandlers::SendGet(GetJob& job, PBServiceConn& pbsc, std::span<char> readBuf) {
  const mlog::Logger& log = job.log;
  RequestFrame& f = job.f;
  const CacheServer::GetRequest& req = job.req;
  mcache::File& file = *job.file;
  const uint32_t id = job.id;
  const uint64_t blobHash = job.blobHash;
  auto fail = [&](merrors::Error err) {
    f.status = "error";
    f.err = std::move(err);
    return AnswerGet(job, CacheServer::GetResponse::ERROR, pbsc);
  };
  const uint64_t total = static_cast<uint64_t>(job.size);

  // The read buffer and the frame buffer are kept per thread: a fresh
  // 64 KiB buffer per get costs page faults, and its release trims the
  // heap. A read loop lends its own frame buffer for reading.
  thread_local std::string ownBuf;
  if (readBuf.size() < pb::kMaxPieceSize) {
    if (ownBuf.empty()) ownBuf.resize(pb::kMaxPieceSize);
    readBuf = std::span<char>(ownBuf.data(), ownBuf.size());
  }
  const std::span<char> buf = readBuf.first(pb::kMaxPieceSize);
  thread_local std::string frame;
  // A stored item's pieces go from its file to a plain socket without a
  // copy: the frame's head and tail are written around the file's bytes,
  // whose checksums come from a read here (the file never changes once
  // stored, so they are the bytes read) or, for a file sent before, from
  // what that read kept.
  const int fd = pbsc.CanSendFileHere() ? file.StoredFd() : -1;
  thread_local pb::PieceFrame around;
  // The GetResponse carrying the first piece, encoded straight into the
  // frame buffer. `checksum`: the piece's, when already known.
  auto sendFirst = [&](CacheServer::GetResponse::ReturnCode code, std::string_view piece,
                       std::optional<uint32_t> checksum, bool continues) {
    f.code = code;
    const pb::GetResponseView answer{
        code, req.nspace(), req.key(), total, piece, checksum ? *checksum : pb::CRC32(piece), blobHash};
    merrors::Status st = [&]() -> merrors::Status {
      if (fd >= 0 && !piece.empty()) {
        if (!pb::EncodeGetResponseFrameAround(around, id, answer, continues)) {
          return merrors::Failf("proto.Marshal error: {}", "GetResponse too large");
        }
        return pbsc.SendFileFrame(around, fd, 0, piece.size(), continues);
      }
      if (!pb::EncodeGetResponseFrame(frame, id, answer, continues)) {
        return merrors::Failf("proto.Marshal error: {}", "GetResponse too large");
      }
      return pbsc.SendFrame(frame);
    }();
    if (!st) {
      logNetworkError(log, "sendResponse error", st.error());
      return false;
    }
    return true;
  };
  // Answers a value that fits in its first piece (or is empty).
  auto wholeAnswer = [&](std::string_view piece) {
    f.status = "ok";
    auto code = CacheServer::GetResponse::OK;
    if (job.validate) {
      uint64_t digest = pb::BlobHash(piece);
      if (digest != blobHash) {
        code = CacheServer::GetResponse::ERROR;
        f.status = "error";
        f.err = merrors::Errorf("blob hash mismatch; read {:x} does not match recorded {:x}", digest, blobHash);
      }
    }
    return sendFirst(code, piece, std::nullopt, false);
  };
  // Sends the piece at `offset` (its bytes, or only its size when it goes
  // from the file). A result ends the get with it; `last` is set once the
  // piece that reaches the size went out.
  bool last = false;
  auto sendPiece = [&](uint64_t offset, std::string_view piece,
                       std::optional<uint32_t> checksum) -> std::optional<bool> {
    const uint64_t end = offset + piece.size();
    if (offset == 0) {
      if (end >= total) return wholeAnswer(piece);
      f.status = "ok";
      if (!sendFirst(CacheServer::GetResponse::OK, piece, checksum, true)) return false;
      return std::nullopt;
    }
    const uint64_t hash = end >= total ? blobHash : 0;
    const bool continues = pb::PieceContinues(end, total);
    merrors::Status st = [&]() -> merrors::Status {
      if (fd < 0) return pbsc.SendChunk(frame, id, offset, piece, hash, continues);
      if (!pb::EncodeChunkFrameAround(around, id, pb::ChunkView{offset, piece, *checksum, hash}, continues)) {
        return merrors::Failf("error marshaling segment: {}", "segment too large");
      }
      return pbsc.SendFileFrame(around, fd, static_cast<int64_t>(offset), piece.size(), continues);
    }();
    if (!st) {
      return fail(st.error().Wrap("send error"));
    }
    // The piece that reaches the size is the last one sent.
    if (end >= total) {
      last = true;
      return true;
    }
    return std::nullopt;
  };

  // A file of more than one piece sent from the file: its checksums are
  // kept for the next gets, which then send it without reading it.
  std::optional<StoredFileIdentity> identity;
  std::vector<uint32_t> checksums;
  const size_t pieces = static_cast<size_t>((total + pb::kMaxPieceSize - 1) / pb::kMaxPieceSize);
  if (fd >= 0 && total > pb::kMaxPieceSize) {
    identity = IdentityOf(fd, blobHash);
    if (identity && identity->size != job.size) identity.reset();
  }
  if (identity) {
    if (PieceChecksums::Checksums known = pieceChecksums_.Find(*identity); known && known->size() == pieces) {
      uint64_t offset = 0;
      for (uint32_t checksum : *known) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(pb::kMaxPieceSize, total - offset));
        // Counted as the read it spares would count it.
        cacheMetrics.BytesOut->Add(static_cast<double>(n));
        file.SentFromStoredFd(n);
        // Only the piece's size is used: its bytes go from the file.
        if (auto done = sendPiece(offset, std::string_view(buf.data(), n), checksum)) return *done;
        offset += n;
      }
      return true;
    }
    checksums.reserve(pieces);
  }

  uint64_t offset = 0;
  for (;;) {
    auto n = file.Read(buf);
    cacheMetrics.BytesOut->Add(n ? static_cast<double>(*n) : 0.0);
    if (n && *n > 0) {
      const std::string_view piece(buf.data(), *n);
      const uint64_t end = offset + *n;
      std::optional<uint32_t> checksum;
      if (fd >= 0) checksum = pb::CRC32(piece);
      if (identity) {
        // Kept only when the pieces are those every later get sends.
        if (end < total && *n != pb::kMaxPieceSize) {
          identity.reset();
        } else {
          checksums.push_back(*checksum);
        }
      }
      if (auto done = sendPiece(offset, piece, checksum)) {
        if (last && identity) pieceChecksums_.Keep(*identity, std::move(checksums));
        return *done;
      }
      offset = end;
      continue;
    }
    if (!n && mio::IsEOF(n.error())) {
      if (offset == 0 && total == 0) return wholeAnswer("");
      // The data ended before the announced size (a write that was given
      // up): end the stream so that the caller is not left waiting.
      return fail(merrors::Errorf("read error: data ended after {} of {} bytes", offset, total));
    }
    if (!n) return fail(n.error().Wrap("read error"));
  }
}

// --- Put ------------------------------------------------------------------------------------

bool StandardHandlers::HandlePutRequest(const mlog::Logger& streamLog, const Rpc::Segment& segment,
                                        google::protobuf::Message& payload, PBServiceConn& pbsc,
                                        const std::shared_ptr<StreamQueue>& more, const mchan::Event&) {
  auto& req = static_cast<CacheServer::PutRequest&>(payload);
  const mlog::Logger log = streamLog.With(
      {mlog::String("namespace", req.nspace()), mlog::String("key", req.key()), mlog::Uint("size", req.size())});
  log.Debug("received putRequest", {mlog::Uint("initial blob hash received", req.blobhash())});
  uint64_t blobHash = req.blobhash();
  // A split put announces a placeholder; the real hash comes with a piece.
  bool placeholder = segment.continues() && blobHash == pb::kSplitBlobHashPlaceholder;
  RequestFrame f(log, RequestCounter(), "put", "handled putRequest");
  f.prefix = [&](std::vector<mlog::Field>& out) { out.push_back(mlog::Uint("final blob hash", blobHash)); };
  const uint32_t id = segment.id();
  std::shared_ptr<mcache::File> file;
  auto answer = [&](CacheServer::PutResponse::ReturnCode code) {
    f.code = code;
    // The stream ends before its answer leaves: once the client has the
    // answer it may reuse the id, and that new request must not land here.
    if (more) more->Close();
    // Likewise a write given up is discarded before the answer: a request
    // that follows it sees the key free, not the write in progress. Its
    // error only repeats why the put failed, which the answer says.
    if (file && code != CacheServer::PutResponse::OK) (void)file->Close();
    CacheServer::PutResponse r;
    r.set_code(code);
    return sendResponse(log, pbsc, id, r);
  };
  auto fail = [&](merrors::Error err) {
    f.status = "error";
    f.err = std::move(err);
    return answer(CacheServer::PutResponse::ERROR);
  };

  if (!Allowed(req.nspace(), pbsc, "put")) {
    f.status = "denied";
    return answer(CacheServer::PutResponse::DENIED);
  }
  if (BadNamespace(req.nspace())) return fail(BadNamespaceError());
  // Refused before anything is reserved: sizes the store cannot represent
  // or the disk can never hold.
  if (req.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(merrors::Errorf("size {} does not fit a signed 64-bit integer", req.size()));
  }
  if (auto disk = cache->DiskTotal(); disk && req.size() > *disk) {
    return fail(merrors::Errorf("size {} exceeds the disk's total size {}", req.size(), *disk));
  }
  // A time the store cannot hold would make the item unreadable.
  auto creation = PutTime("creation", req.creationns(), req.creation());
  if (!creation) return fail(creation.error());
  auto expiration = PutTime("expiration", req.expirationns(), req.expiration());
  if (!expiration) return fail(expiration.error());
  const uint8_t retention = static_cast<uint8_t>(std::min<uint32_t>(req.retention(), 255));
  auto created = cache->Create(req.nspace(), req.key(), *creation, *expiration, retention, pbsc.rank(),
                               static_cast<int64_t>(req.size()), nullptr, nullptr, req.blobhash());
  if (!created) {
    const bool exists = merrors::Is(created.error(), merrors::ErrExist);
    f.status = exists ? "superceded" : "error";
    f.err = created.error().Wrap("cache.create error");
    return answer(exists ? CacheServer::PutResponse::SUPERCEDED : CacheServer::PutResponse::ERROR);
  }
  file = *created;
  // After CloseWithBlobHash, or the close of a failed put's answer, this
  // does nothing. On the other ways out (a connection given up) it ends a
  // write given up, which the store discards.
  cleanup::Cleanup endWrite([&] { (void)file->Close(); });

  // Digest of the pieces, for a split put whose placeholder is never
  // replaced while the store validates hashes of writes.
  std::optional<pb::BlobHasher> digest;
  if (placeholder && agentCfg->Load()->ProtobufBlobHashValidatePuts) digest.emplace();
  uint64_t written = 0;
  auto write = [&](std::string_view piece) -> std::optional<merrors::Error> {
    auto n = file->Write(std::span<const char>(piece.data(), piece.size()));
    if (n) cacheMetrics.BytesIn->Add(static_cast<double>(*n));
    if (!n) return n.error().Wrap("error writing to local cacheFile");
    if (digest) digest->Update(std::string_view(piece.data(), *n));
    written += *n;
    return std::nullopt;
  };
  if (auto err = write(req.value())) return fail(*err);

  if (!segment.continues()) {
    if (auto st = file->CloseWithBlobHash(blobHash); !st) {
      return fail(st.error().Wrap("content.CloseWithBlobHash error"));
    }
    f.status = "ok";
    return answer(CacheServer::PutResponse::OK);
  }

  Rpc::Chunk parsed;  // a chunk outside the plain form, decoded by protobuf
  while (more) {
    std::optional<Rpc::Segment> next;
    const mchan::RecvStatus got = more->RecvFor(next, putPieceTimeout_);
    if (got == mchan::RecvStatus::kClosed) break;
    if (got == mchan::RecvStatus::kTimeout) {
      // A client that stopped sending: the write is given up (the final
      // Close discards it), so the key is free for the next put.
      return fail(merrors::Errorf("no piece received for {}", mtime::Duration(putPieceTimeout_)));
    }
    const std::string& url = next->payload().type_url();
    if (url != pb::TypeURL<Rpc::Chunk>()) {
      fail(merrors::Errorf("unexpected segment payload type: {}", url));
      return false;
    }
    // The piece is read in place, in the segment's own bytes.
    std::optional<pb::ChunkView> chunk = pb::DecodeChunkView(next->payload().value());
    if (!chunk) {
      if (!parsed.ParseFromString(next->payload().value())) {
        return fail(merrors::Errorf("error unmarshaling payload: {}", pb::kSegmentDecodeError));
      }
      chunk = pb::ChunkView{parsed.offset(), parsed.value(), parsed.checksum(), parsed.blobhash()};
    }
    if (chunk->blobHash != 0) {
      blobHash = chunk->blobHash;
      placeholder = false;
      log.Debug("putRequest got the last chunk with a blob hash", {mlog::Uint("blob hash received", blobHash)});
    }
    if (chunk->offset != written) {
      return fail(merrors::Errorf("offset {} mismatch with size written {}", chunk->offset, written));
    }
    if (uint32_t crc = pb::CRC32(chunk->value); crc != chunk->checksum) {
      return fail(merrors::Errorf("checksum mismatch {} != {}", crc, chunk->checksum));
    }
    if (auto err = write(chunk->value)) return fail(*err);
    const bool last = !next->continues();
    pbsc.RecycleSegment(std::move(*next));
    if (last) break;
  }

  if (written != req.size()) {
    return fail(merrors::Errorf("size written {} is not as expected {}", written, req.size()));
  }
  if (placeholder && digest) {
    // The store would hold the placeholder against what was written and
    // refuse the item: it records the digest instead. Without that check
    // the hash in force, the placeholder, is recorded as announced.
    blobHash = digest->Digest();
  }
  log.Debug("putRequest closing cache file", {mlog::Uint("final blob hash used with close", blobHash)});
  if (auto st = file->CloseWithBlobHash(blobHash); !st) {
    return fail(st.error().Wrap("error closing local cacheFile"));
  }
  f.status = "ok";
  return answer(CacheServer::PutResponse::OK);
}

// --- Head -------------------------------------------------------------------------------------

bool StandardHandlers::HandleHeadRequest(const mlog::Logger& streamLog, const Rpc::Segment& segment,
                                         google::protobuf::Message& payload, PBServiceConn& pbsc,
                                         const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  auto& req = static_cast<CacheServer::HeadRequest&>(payload);
  const mlog::Logger log = streamLog.With({mlog::String("namespace", req.nspace()), mlog::String("key", req.key())});
  int64_t size = 0;
  uint64_t blobHash = 0;
  RequestFrame f(log, RequestCounter(), "head", "handled headRequest");
  f.suffix = [&](std::vector<mlog::Field>& out) {
    out.push_back(mlog::Int("size", size));
    out.push_back(mlog::Uint("blob_hash", blobHash));
  };
  auto answer = [&](CacheServer::HeadResponse::ReturnCode code, uint64_t sz, uint64_t bh) {
    f.code = code;
    CacheServer::HeadResponse r;
    r.set_code(code);
    r.set_nspace(req.nspace());
    r.set_key(req.key());
    r.set_size(sz);
    r.set_blobhash(bh);
    return sendResponse(log, pbsc, segment.id(), r);
  };
  auto fail = [&](merrors::Error err) {
    f.status = "error";
    f.err = std::move(err);
    return answer(CacheServer::HeadResponse::ERROR, 0, 0);
  };
  if (!Allowed(req.nspace(), pbsc, "head")) {
    f.status = "denied";
    return answer(CacheServer::HeadResponse::DENIED, 0, 0);
  }
  if (BadNamespace(req.nspace())) return fail(BadNamespaceError());
  auto opened = cache->OpenWithoutUpdatingAccessTime(req.nspace(), req.key());
  if (!opened) {
    if (merrors::Is(opened.error(), merrors::ErrNotExist)) {
      cacheMetrics.Misses->Add(1);
      f.status = "key not found";
      return answer(CacheServer::HeadResponse::KEY_NOT_FOUND, 0, 0);
    }
    log.Error("head error", {mlog::Err(opened.error())});
    return fail(opened.error().Wrap("cache.open"));
  }
  cacheMetrics.Hits->Add(1);
  const std::shared_ptr<mcache::File> file = *opened;
  const int64_t expected = file->ExpectedSize();
  auto bh = file->BlobHash();
  // The last handle of a write in progress verifies the write when it
  // closes: a write that fails there is discarded, and no size is right.
  merrors::Status closed = file->Close();
  if (!bh) {
    log.Error("get blob hash error", {mlog::Err(bh.error())});
    return fail(bh.error().Wrap("content.BlobHash"));
  }
  if (expected < 0) return fail(merrors::Error("cache.open error; no size information"));
  if (!closed) return fail(closed.error().Wrap("cache.close"));
  size = expected;
  blobHash = *bh;
  return answer(CacheServer::HeadResponse::OK, static_cast<uint64_t>(expected), blobHash);
}

// --- Delete ---------------------------------------------------------------------------------------

bool StandardHandlers::HandleDeleteRequest(const mlog::Logger& streamLog, const Rpc::Segment& segment,
                                           google::protobuf::Message& payload, PBServiceConn& pbsc,
                                           const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  auto& req = static_cast<CacheServer::DeleteRequest&>(payload);
  const mlog::Logger log = streamLog.With({mlog::String("namespace", req.nspace()), mlog::String("key", req.key())});
  RequestFrame f(log, RequestCounter(), "delete", "handled deleteRequest");
  auto answer = [&](CacheServer::DeleteResponse::ReturnCode code) {
    f.code = code;
    CacheServer::DeleteResponse r;
    r.set_code(code);
    return sendResponse(log, pbsc, segment.id(), r);
  };
  if (!Allowed(req.nspace(), pbsc, "delete")) {
    f.status = "denied";
    return answer(CacheServer::DeleteResponse::DENIED);
  }
  merrors::Status st = BadNamespace(req.nspace()) ? merrors::Status(merrors::Fail(BadNamespaceError()))
                                                  : cache->Delete(req.nspace(), req.key(), pbsc.rank());
  if (!st) {
    f.status = "error";
    f.err = st.error();
    return answer(CacheServer::DeleteResponse::ERROR);
  }
  f.status = "ok";
  return answer(CacheServer::DeleteResponse::OK);
}

bool StandardHandlers::HandleDeleteNamespaceRequest(const mlog::Logger& streamLog, const Rpc::Segment& segment,
                                                    google::protobuf::Message& payload, PBServiceConn& pbsc,
                                                    const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  auto& req = static_cast<CacheServer::DeleteNamespaceRequest&>(payload);
  const mlog::Logger log = streamLog.With({mlog::String("namespace", req.nspace())});
  RequestFrame f(log, RequestCounter(), "delete_namespace", "handled deleteNamespaceRequest");
  auto answer = [&](CacheServer::DeleteNamespaceResponse::ReturnCode code) {
    f.code = code;
    CacheServer::DeleteNamespaceResponse r;
    r.set_code(code);
    return sendResponse(log, pbsc, segment.id(), r);
  };
  if (!Allowed(req.nspace(), pbsc, "delete_namespace")) {
    f.status = "denied";
    return answer(CacheServer::DeleteNamespaceResponse::DENIED);
  }
  merrors::Status st = BadNamespace(req.nspace()) ? merrors::Status(merrors::Fail(BadNamespaceError()))
                                                  : cache->DeleteNamespace(req.nspace());
  if (!st) {
    f.status = "error";
    f.err = st.error().Wrap("StandardPBService.HandleDeleteNamespaceRequest");
    return answer(CacheServer::DeleteNamespaceResponse::ERROR);
  }
  f.status = "ok";
  return answer(CacheServer::DeleteNamespaceResponse::OK);
}

// --- Listings ---------------------------------------------------------------------------------------

bool StandardHandlers::HandleListNamespacesRequest(const mlog::Logger& log, const Rpc::Segment& segment,
                                                   google::protobuf::Message& payload, PBServiceConn& pbsc,
                                                   const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  auto& req = static_cast<CacheServer::ListNamespacesRequest&>(payload);
  RequestFrame f(log, RequestCounter(), "list_namespaces", "handled ListNamespacesRequest");
  CacheServer::ListNamespacesResponse r;
  if (!Allowed("", pbsc, "list_namespaces")) {
    f.status = "denied";
    f.code = CacheServer::ListNamespacesResponse::DENIED;
    r.set_code(CacheServer::ListNamespacesResponse::DENIED);
    return sendResponse(log, pbsc, segment.id(), r);
  }
  const uint32_t count = std::min(req.count(), pb::kMaxListingCount);
  auto stream = cache->Namespaces(req.marker(), count);
  size_t bytes = 0;
  bool full = false;
  Gather(
      stream,
      [&](std::string name) {
        if (full || static_cast<uint32_t>(r.namespaces_size()) >= count) return;
        bytes += name.size() + 8;
        if (bytes > pb::kMaxListingBytes) {
          full = true;
          return;
        }
        r.add_namespaces(std::move(name));
      },
      [&](const merrors::Error& err) {
        log.Error("error from cache.Namespaces",
                  {mlog::String("marker", req.marker()), mlog::Uint("count", req.count()), mlog::Err(err)});
        r.set_code(CacheServer::ListNamespacesResponse::ERROR);
      });
  f.code = r.code();
  return sendResponse(log, pbsc, segment.id(), r);
}

bool StandardHandlers::HandleKeysSinceRequest(const mlog::Logger& log, const Rpc::Segment& segment,
                                              google::protobuf::Message& payload, PBServiceConn& pbsc,
                                              const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  auto& req = static_cast<CacheServer::KeysSinceRequest&>(payload);
  RequestFrame f(log, RequestCounter(), "keys_since", "handled KeysSinceRequest");
  CacheServer::KeysSinceResponse r;
  r.set_namespace_(req.namespace_());
  if (!Allowed(req.namespace_(), pbsc, "keys_since")) {
    f.status = "denied";
    f.code = CacheServer::KeysSinceResponse::DENIED;
    r.set_code(CacheServer::KeysSinceResponse::DENIED);
    return sendResponse(log, pbsc, segment.id(), r);
  }
  if (BadNamespace(req.namespace_())) {
    f.status = "error";
    f.err = BadNamespaceError();
    f.code = CacheServer::KeysSinceResponse::ERROR;
    r.set_code(CacheServer::KeysSinceResponse::ERROR);
    return sendResponse(log, pbsc, segment.id(), r);
  }
  const uint32_t count = std::min(req.count(), pb::kMaxListingCount);
  auto stream = cache->KeysSince(req.namespace_(), req.marker(), mtime::Unix(0, req.timestampns()), count);
  // The echoed namespace is part of the page.
  size_t bytes = req.namespace_().size() + 8;
  bool full = false;
  Gather(
      stream,
      [&](pb::KeyTimestamp kt) {
        if (full || static_cast<uint32_t>(r.keys_size()) >= count) return;
        bytes += kt.Key.size() + 16;
        if (bytes > pb::kMaxListingBytes) {
          full = true;
          return;
        }
        r.add_keys(std::move(kt.Key));
        r.add_timestampnses(kt.Timestamp.UnixNano());
      },
      [&](const merrors::Error& err) {
        log.Error("error from cache.KeysSince",
                  {mlog::String("namespace", req.namespace_()), mlog::String("marker", req.marker()),
                   mlog::Int("timestamp", req.timestampns()), mlog::Uint("count", req.count()), mlog::Err(err)});
        r.set_code(CacheServer::KeysSinceResponse::ERROR);
      });
  f.code = r.code();
  return sendResponse(log, pbsc, segment.id(), r);
}

// --- Info ------------------------------------------------------------------------------------------

bool StandardHandlers::HandleInfoRequest(const mlog::Logger& log, const Rpc::Segment& segment,
                                         google::protobuf::Message& payload, PBServiceConn& pbsc,
                                         const std::shared_ptr<StreamQueue>&, const mchan::Event&) {
  auto& req = static_cast<Rpc::InfoRequest&>(payload);
  auto parsed = nlohmann::json::parse(req.info(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    log.Debug("protobuf info received", {mlog::Raw("info", parsed.dump())});
  } else {
    log.Debug("strange protobuf InfoRequest",
              {mlog::String("info", req.info()), mlog::String("error", "not a JSON object")});
  }
  int64_t load = cpuMetrics ? cpuMetrics->Usage() : 0;
  Rpc::InfoResponse r;
  r.set_code(Rpc::InfoResponse::OK);
  r.set_info(fmt::format("{{\"agent_version\":{},\"load\":{}}}", mtext::Quote(Version), load));
  auto seg = pb::MakeSegment(segment.id(), r, false);
  if (!seg) {
    log.Error("error marshaling InfoResponse", {mlog::String("info", r.info()), mlog::Err(seg.error())});
    return false;
  }
  if (auto st = pbsc.Send(*seg); !st) {
    log.Error("error sending response", {mlog::Err(st.error())});
    return false;
  }
  return true;
}

}  // namespace spedra::pbservice
