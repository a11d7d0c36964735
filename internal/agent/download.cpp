// The download of a newer version of the agent's executable, which the
// service monitor swaps in at the next restart.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/sampling.h"
#include "internal/utils/version_run.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::agent {

namespace {

// Fetches a new executable into a temporary file, checks it and renames it into place for the next
// restart. An announced version first passes a sampling step that compares a hash of the agent's
// identity with a threshold, while a configuration update starts the download directly. One
// download runs at a time, guarded by download_mu_, and a success is recorded under lock_.
// Failures are logged rather than returned.
constexpr size_t kCopyBuffer = 65536;
constexpr size_t kErrorBodyBytes = 1024;
// A downloaded executable must tell its version within this time before it
// may wait for the next swap.
constexpr std::chrono::seconds kVersionCheckTimeout{30};

}  // namespace

// Reads the first eight digest bytes as a little-endian number: bytes 00 01 followed by six zeros
// give 256. The same text gives the same key on every machine, so an agent keeps its place in the
// sampling order from one version to the next.
uint64_t SampleKey(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = (key << 8) | digest[i];
  return key;
}

// Maps a percentage onto the 64-bit key range. Products from 2^63 up are converted in two parts:
// 75 gives 0.75 * 2^64, which becomes 2^63 + 2^62. The sample must be above 0 and below 100; at
// 100 the sum would wrap around to 0 and select almost nobody.
uint64_t SampleThreshold(double sample) {
  const double product = sample / 100 * 18446744073709551616.0;
  if (product >= 9223372036854775808.0) {
    return (uint64_t{1} << 63) + static_cast<uint64_t>(product - 9223372036854775808.0);
  }
  return static_cast<uint64_t>(product);
}

namespace {

// Creates "<dir>/orvane-spedra-next.<random>" exclusively, mode 0600.
merrors::Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string path = mfilepath::Join({dir, fmt::format("orvane-spedra-next.{}", rd())});
    // O_EXCL makes a name clash fail instead of reusing another file, and only that failure is
    // retried with a new random number.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return merrors::Fail(merrors::Error::Os("open", path, errno));
  }
  return merrors::Failf("open {}/orvane-spedra-next.*: file already exists", dir);
}

merrors::Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was accepted, and it
    // repeats a call interrupted by a signal.
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return merrors::Fail(merrors::Error::Os("write", "", errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The executable must run and print the version it was announced as.
merrors::Status CheckVersion(const std::string& path, const std::string& version) {
  auto printed = utils::RunVersion(path, kVersionCheckTimeout);
  if (!printed) return merrors::Fail(printed.error().Wrap("downloaded executable"));
  if (*printed != version) {
    return merrors::Failf("downloaded executable reports version {} instead of {}", mtext::Quote(*printed),
                          mtext::Quote(version));
  }
  return {};
}

}  // namespace

// Decides whether this agent takes part in a rollout, then downloads with the default client.
// Raising the sample for a version keeps the agents already selected, since their keys stay the
// same while the threshold grows.
void StandardAgent::downloadVersion(const std::string& version, double sample,
                                    const std::map<std::string, std::string>& urls) {
  std::vector<std::string> url_texts;
  for (const auto& [os, url] : urls) url_texts.push_back(fmt::format("{}:{}", os, url));
  const mlog::Logger logger =
      instrm_->Logger().With({mlog::String("component", "agent"), mlog::String("version", version),
                              mlog::Float("sample", sample), mlog::Strings("urls", url_texts)});
  if (sample <= 0) {
    logger.Info("downloadVersion skipping due to sample<=0");
    return;
  }
  // NaN fails the sample<=0 test above and is caught here, so it counts as a full rollout and
  // never reaches the threshold conversion.
  if (sample >= 100 || std::isnan(sample)) {
    logger.Info("downloadVersion due to sample>=100");
  } else {
    const uint64_t threshold = SampleThreshold(sample);
    const config::ConfigPtr c = cfg_->Clone();
    std::string tag;
    uint64_t key = 0;
    if (!c->AgentID.empty()) {
      key = SampleKey(c->AgentID);
      tag = "[agent id]";
    } else {
      // Without an agent ID the address identifies the agent; the protobuf port stands in when no
      // HTTP port was recorded.
      const int64_t port = c->LastUsedHTTPPort != 0 ? c->LastUsedHTTPPort : c->LastUsedProtobufPort;
      key = SampleKey(fmt::format("{}:{}", c->IP, port));
      tag = "[ip:port]";
    }
    // A key equal to the threshold is still selected.
    if (threshold < key) {
      logger.Info("downloadVersion skipping due to sample deselection " + tag);
      return;
    }
    logger.Info("downloadVersion due to sample selection " + tag);
  }
  auto it = urls.find("linux");
  if (it == urls.end() || it->second.empty()) {
    logger.Info("downloadVersion skipping; lack of target url for GOOS " + mtext::Quote("linux"));
    return;
  }
  downloadVersionExecutable(logger, version, defaultClient_, it->second);
}

void StandardAgent::downloadVersionExecutable(const mlog::Logger& base_logger, const std::string& version,
                                              const mhttp::ClientPtr& client, const std::string& url) {
  // Two downloads at once would race for the same file; a second one is
  // skipped, and a later announcement tries again.
  {
    // Held only to test and set the marker, not during the transfer, so a second caller returns at
    // once instead of waiting.
    msync::MutexLock lock(&download_mu_);
    if (!downloadInFlight_.empty()) {
      base_logger.Info("downloadVersion skipping; a download is already in flight",
                       {mlog::String("inFlight", downloadInFlight_)});
      return;
    }
    downloadInFlight_ = version;
  }
  // Declared before remove_temp and therefore run after it: the temporary file is gone before
  // another download may start.
  cleanup::Cleanup done_in_flight([this] {
    msync::MutexLock lock(&download_mu_);
    downloadInFlight_.clear();
  });
  auto temp = CreateTemp(persistPath_);
  if (!temp) {
    base_logger.Error("could not create the temporary download file",
                      {mlog::String("persistPath", persistPath_), mlog::String("filename", "orvane-spedra-next"),
                       mlog::Err(temp.error())});
    return;
  }
  int fd = temp->first;
  const std::string temp_path = temp->second;
  // Covers every return below. After a successful rename the old path no longer exists and the
  // unlink has nothing to remove.
  cleanup::Cleanup remove_temp([&] {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_path.c_str());
  });
  const mlog::Logger logger = base_logger.With(
      {mlog::String("method", "GET"), mlog::String("target", url), mlog::String("target_os", "linux")});

  const mhttp::Context ctx = client->DefaultContext();
  const std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
  auto req = uniform->NewRequest("GET", url, nullptr, "");
  if (!req) {
    logger.Error("NewRequest error", {mlog::Err(req.error())});
    return;
  }
  const mhttp::Header extra = mhttp::AttemptHeaderFnFromContext(ctx)();
  for (const auto& [name, values] : extra) {
    // Headers that the request already carries win over the extra ones.
    if (!req->header.Has(name)) req->header.SetValues(name, values);
  }
  req->header.Set("Content-Length", "0");
  const std::string request_id = req->header.Get("X-Request-Id");
  // Do consumes the request, and the log entry at the end still needs it.
  const mhttp::Request sent = *req;
  const auto started = std::chrono::steady_clock::now();
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    logger.Error("client.Do error", {mlog::Err(resp.error())});
    return;
  }
  const auto header_at = std::chrono::steady_clock::now();
  mhttp::Response& r = uniform->Response(*resp, request_id);
  std::optional<merrors::Error> final_error;

  if (r.status_code >= 200 && r.status_code < 300) {
    std::vector<char> buf(kCopyBuffer);
    int64_t written = 0;
    for (;;) {
      mhttp::IOResult got = r.body ? r.body->Read(buf) : mhttp::IOResult{0, merrors::Error(merrors::ErrEOF)};
      // Data is handled before the end or error is looked at, because one read can bring both.
      if (got.n > 0) {
        if (auto st = WriteAll(fd, buf.data(), got.n); !st) {
          final_error = st.error();
          break;
        }
        written += static_cast<int64_t>(got.n);
      }
      if (got.AtEOF()) break;
      if (got.err) {
        final_error = *got.err;
        break;
      }
    }
    // A cut-off body is a broken executable, whatever the transport said.
    if (!final_error && r.content_length >= 0 && written != r.content_length) {
      final_error = merrors::Errorf("download ended after {} of {} bytes", written, r.content_length);
    }
    if (!final_error) {
      const int closing = fd;
      // Marks the descriptor as closed so that the cleanup does not close it twice. Closing must
      // precede the version check, as Linux refuses to execute a file that is open for writing.
      fd = -1;
      const std::string final_path = mfilepath::Join({persistPath_, cfg_->BinaryDir, "orvane-spedra-next"});
      if (::close(closing) != 0) {
        final_error = merrors::Error::Os("close", temp_path, errno);
      } else if (::chmod(temp_path.c_str(), 0755) != 0) {
        final_error = merrors::Error::Os("chmod", temp_path, errno);
      } else if (auto st = CheckVersion(temp_path, version); !st) {
        final_error = st.error();
      } else if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        final_error = merrors::Error::Os("rename", temp_path + " " + final_path, errno);
      } else {
        msync::WriterLock lock(&lock_);
        // From here on a configuration update naming this version no longer starts a download.
        downloadedVersion_ = version;
        // The text must match kNewVersionReason in the configuration update code, or the next
        // recomputation would see a changed list and log it again.
        restartReasons_.push_back("New version ready for next restart: " + version);
      }
    }
  } else {
    std::string text;
    std::vector<char> buf(kErrorBodyBytes);
    while (r.body && text.size() < kErrorBodyBytes) {
      // Asks only for the space left: after 600 bytes, at most 424 more, so the error text stays
      // within the limit.
      mhttp::IOResult got = r.body->Read(std::span<char>(buf.data(), kErrorBodyBytes - text.size()));
      text.append(buf.data(), got.n);
      if (got.err) break;
    }
    final_error = merrors::Errorf("server gave unexpected response status {} {}", r.status_code, text);
  }

  int64_t bytes_in = 0;
  // A body of another type leaves the count at 0.
  if (auto* counted = dynamic_cast<mhttp::Body*>(r.body.get())) bytes_in = counted->ByteCount();
  if (r.body) (void)r.body->Close();
  mhttp::AddBytesInFnFromContext(ctx)(static_cast<double>(bytes_in));
  const auto done = std::chrono::steady_clock::now();
  // Reached by successful and failed transfers alike once a response has arrived; the two
  // durations run from the start to the headers and to the end.
  mhttp::HTTPLoggerFromContext(ctx)->LogFromClient(
      sent, r, mtime::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(header_at - started).count()),
      mtime::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(done - started).count()), final_error);
}

}  // namespace spedra::agent
