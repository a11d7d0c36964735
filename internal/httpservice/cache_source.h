// The writers that watch proxied Versa answers on their way to the editor:
//
//   RouteCacheSourceTap  tees a 200 download into a new cache item
//                        (namespace = project, key = expected MD5), or
//                        follows a 302 to the storage link itself and
//                        streams that file to the editor and the cache
//   RouteDiffTap         keeps a copy of a small diff answer and, after a
//                        200, has the added files prefetched in the
//                        background (DiffTasks)
//
//   RouteCacheSourceTap tap(proxy, w, r, st, project, md5);
//   proxy.routeVersa(tap, r, st);   // the proxy writes through it
//   (void)tap.Close();              // commits or drops the item
//
// A tap wraps the writer of one request and runs on that request's thread
// only. DiffTasks is shared: Submit may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/httpservice/components.h"
#include "internal/httpservice/request_state.h"
#include "pkg/mcache/file.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"

namespace spedra::httpservice {

class VersaProxy;

// The most of a diff answer the tap copies; a larger answer only passes
// through.
inline constexpr size_t kMaxDiffCopyBytes = 1 << 20;
// The most a gzip-encoded diff copy may expand to: a small copy must not
// become a huge one in memory.
inline constexpr size_t kMaxDiffDecodedBytes = 64 << 20;
// Diff tasks waiting for the worker; more are dropped (with a warning), so
// a prefetcher that stalls can never hold an unbounded backlog.
inline constexpr size_t kMaxQueuedDiffTasks = 64;

class RouteCacheSourceTap : public mhttp::HTTPResponseWriter {
 public:
  RouteCacheSourceTap(VersaProxy& service, mhttp::HTTPResponseWriter& writer, mhttp::Request& request,
                      RequestState& state, std::string projectID, std::string hsh);
  ~RouteCacheSourceTap() override;
  RouteCacheSourceTap(const RouteCacheSourceTap&) = delete;
  RouteCacheSourceTap& operator=(const RouteCacheSourceTap&) = delete;

  mhttp::Header& Header() override;
  mhttp::IOResult Write(std::string_view bytes) override;
  void WriteHeader(int status) override;
  // Closes the item still open (which commits it when its bytes passed the
  // checks); always succeeds.
  merrors::Status Close();

  bool intercepted() const { return intercepted_; }

 private:
  std::string requestID();
  void followRedirect();
  // Closes and drops the item; counts the outcome. Returns the close error.
  std::optional<merrors::Error> closeFile();

  VersaProxy& service_;
  mhttp::HTTPResponseWriter& writer_;
  mhttp::Request& request_;
  RequestState& state_;
  bool intercepted_ = false;
  int statusCode_ = 0;
  const std::string projectID_;
  const std::string hsh_;
  std::shared_ptr<mcache::File> file_;
};

class RouteDiffTap : public mhttp::HTTPResponseWriter {
 public:
  RouteDiffTap(VersaProxy& service, mhttp::HTTPResponseWriter& writer, mhttp::Request& request);

  mhttp::Header& Header() override;
  mhttp::IOResult Write(std::string_view bytes) override;
  void WriteHeader(int status) override;
  // After a whole 200 answer that fitted the copy: hands the copy to the
  // background diff task. Always succeeds.
  merrors::Status Close();

 private:
  VersaProxy& service_;
  mhttp::HTTPResponseWriter& writer_;
  mhttp::Request& request_;
  std::string buf_;
  int statusCode_ = 0;
  int internalStatusCode_ = 0;
};

// What the diff task needs, copied out of the finished request.
struct DiffTaskInput {
  std::string body;
  std::string content_encoding;
  mhttp::Header header;
  std::string request_method;
  std::string request_url;
  mhttp::Header request_header;
};

// Reads a diff answer and prefetches its added files, last first.
void runDiffTask(const DiffTaskInput& in, Prefetcher& prefetcher, const mlog::Logger& logger);

// One background worker for diff tasks with a bounded queue; Stop drops
// what still waits and joins the worker.
class DiffTasks {
 public:
  explicit DiffTasks(mlog::Logger logger) : logger_(std::move(logger)) {}
  ~DiffTasks() { Stop(); }
  DiffTasks(const DiffTasks&) = delete;
  DiffTasks& operator=(const DiffTasks&) = delete;

  // False when the task was not queued (full, stopped, or no thread).
  bool Submit(std::function<void()> task) SPEDRA_EXCLUDES(mu_);
  void Stop() SPEDRA_EXCLUDES(mu_);

 private:
  const mlog::Logger logger_;
  const std::shared_ptr<mchan::Chan<std::function<void()>>> queue_ =
      std::make_shared<mchan::Chan<std::function<void()>>>(kMaxQueuedDiffTasks);
  msync::Mutex mu_;
  std::thread worker_ SPEDRA_GUARDED_BY(mu_);
  bool stopped_ SPEDRA_GUARDED_BY(mu_) = false;
};

}  // namespace spedra::httpservice
