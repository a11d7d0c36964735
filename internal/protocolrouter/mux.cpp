/*
 * Accepts connections in one loop, gives each a detached thread that reads just enough bytes to
 * choose a matcher, and hands it to the service waiting on that matcher's sub-listener. The loop,
 * the threads and the Mux share one State, held by shared pointer, so a thread may outlive the
 * Mux. Shutdown goes two ways: a sub-listener that is closed closes the root on purpose and leaves
 * its siblings waiting, while a root that fails by itself stops them all.
 */
#include "internal/protocolrouter/mux.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "internal/protocolrouter/limits.h"
#include "pkg/mchan/chan.h"
#include "pkg/mnet/prefix_conn.h"
#include "pkg/mnet/tcp.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"

namespace spedra::protocolrouter {
namespace {

// Closing a connection nobody will serve: nothing more to do if it fails.
void Drop(const mnet::ConnPtr& c) { (void)c->Close(); }

}  // namespace

// A sub-listener: connections handed over by the matching threads.
class SubListener : public mnet::Listener {
 public:
  explicit SubListener(std::weak_ptr<Mux::State> mux) : mux_(std::move(mux)) {}

  merrors::Result<mnet::ConnPtr> Accept() override;
  merrors::Status Close() override;
  std::optional<mnet::Addr> Addr() const override;

  // Waits until the service took `conn`; false once this listener closed.
  bool Deliver(const mnet::ConnPtr& conn) { return queue_.Send(conn); }
  // Ends Accept with "mux: listener closed" (unless closed already).
  void Stop() SPEDRA_EXCLUDES(mu_) {
    {
      msync::MutexLock lock(&mu_);
      if (ended_) return;
      ended_ = true;
    }
    queue_.Close();
  }

 private:
  // Weak because State owns the sub-listeners: a strong pointer back would form a cycle and
  // neither would ever be freed.
  const std::weak_ptr<Mux::State> mux_;
  mchan::Chan<mnet::ConnPtr> queue_{0};
  msync::Mutex mu_;
  bool ended_ SPEDRA_GUARDED_BY(mu_) = false;
  bool self_closed_ SPEDRA_GUARDED_BY(mu_) = false;
};

struct Mux::State {
  mnet::ListenerPtr root;
  std::string name;
  mlog::Logger logger;
  std::chrono::nanoseconds peek_deadline;
  std::function<void(const mnet::ConnPtr&)> prepare;
  // The matchers, subs and need are read by the matching threads without a lock, so they must not
  // change once Serve runs.
  std::vector<MatcherPtr> matchers;
  std::vector<std::shared_ptr<SubListener>> subs;
  size_t need = 0;

  std::atomic<bool> deliberate{false};  // the root was closed on purpose
  msync::Mutex mu;
  std::unordered_set<mnet::ConnPtr> matching SPEDRA_GUARDED_BY(mu);
  bool closed SPEDRA_GUARDED_BY(mu) = false;

  void CloseRoot() {
    // Set before the close, so that Serve, woken by the failing Accept, already sees that it was
    // meant.
    deliberate.store(true);
    // A second close (or a root already failed) changes nothing.
    (void)root->Close();
  }
  void StopSubs() {
    for (auto& s : subs) s->Stop();
  }
  void Handle(const mnet::ConnPtr& conn);
};

merrors::Result<mnet::ConnPtr> SubListener::Accept() {
  std::optional<mnet::ConnPtr> c = queue_.Recv();
  if (c) return *c;
  msync::MutexLock lock(&mu_);
  if (self_closed_) return merrors::Fail(mnet::ClosedError("accept"));
  return merrors::Fail(merrors::Error::Tagged(std::string(kMuxClosed), mnet::ErrListenerClosed));
}

merrors::Status SubListener::Close() {
  {
    msync::MutexLock lock(&mu_);
    if (ended_) return merrors::Fail(mnet::ClosedError("close"));
    ended_ = true;
    self_closed_ = true;
  }
  queue_.Close();
  if (auto m = mux_.lock()) m->CloseRoot();
  return {};
}

std::optional<mnet::Addr> SubListener::Addr() const {
  if (auto m = mux_.lock()) return m->root->Addr();
  return std::nullopt;
}

void Mux::State::Handle(const mnet::ConnPtr& conn) {
  if (prepare) prepare(conn);
  conn->SetReadDeadline(mnet::Conn::After(peek_deadline));
  std::string head;
  bool final = false;
  int chosen = -1;
  for (;;) {
    bool more = false;
    chosen = Decide(matchers, head, final, &more);
    if (chosen >= 0 || !more) break;
    // With need 12 and 3 bytes read, 9 more are wanted. Zero comes up when the cap cut need below
    // a matcher's prefix: a 20-byte prefix still open after 16 bytes must be judged as it stands.
    const size_t want = need > head.size() ? need - head.size() : 0;
    if (want == 0) {
      final = true;
      continue;
    }
    char buf[64];
    auto n = conn->Read(std::span<char>(buf, std::min(want, sizeof buf)));
    if (!n && merrors::Is(n.error(), merrors::ErrDeadlineExceeded)) {
      logger.Debug("connection silent past the deadline; closed",
                   {mlog::String("mux", name), mlog::String("remote", conn->RemoteAddr().String())});
      break;
    }
    if (!n || *n == 0) {
      final = true;
      continue;
    }
    head.append(buf, *n);
  }
  {
    // Leaving the set before Deliver frees the slot while the service is still busy, and means
    // that Mux::Close no longer closes this connection itself.
    msync::MutexLock lock(&mu);
    matching.erase(conn);
  }
  if (chosen < 0) {
    Drop(conn);
    return;
  }
  conn->SetReadDeadline(mnet::kNoDeadline);
  mnet::ConnPtr handed = head.empty() ? conn : std::make_shared<mnet::PrefixConn>(conn, std::move(head));
  if (!subs[static_cast<size_t>(chosen)]->Deliver(handed)) Drop(conn);
}

Mux::Mux(mnet::ListenerPtr root, std::string name, mlog::Logger logger, MuxOptions options)
    : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
  state_->name = std::move(name);
  state_->logger = std::move(logger);
  state_->peek_deadline = options.peek_deadline.count() > 0 ? options.peek_deadline : kPeekDeadline;
  state_->prepare = std::move(options.prepare);
}

Mux::~Mux() = default;

mnet::ListenerPtr Mux::Match(MatcherPtr matcher) {
  state_->need = std::min(std::max(state_->need, matcher->Need()), kMaxPeekBytes);
  // Each call adds to matchers and subs alike, so the index that Decide returns also finds the
  // sub-listener.
  state_->matchers.push_back(std::move(matcher));
  auto sub = std::make_shared<SubListener>(state_);
  state_->subs.push_back(sub);
  return sub;
}

merrors::Status Mux::Serve() {
  const std::shared_ptr<State> s = state_;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto conn = s->root->Accept();
    if (!conn) {
      if (mnet::IsTransientAcceptError(conn.error()) && !s->deliberate.load()) {
        // Waits 5, 10, 20 ms and so on up to 640, then 1000 for each further failure; a successful
        // accept starts over.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      // A root closed on purpose leaves each service to stop on its own;
      // one that failed by itself takes the services down with it.
      if (!s->deliberate.load()) s->StopSubs();
      return merrors::Fail(conn.error());
    }
    backoff = std::chrono::milliseconds(0);
    const mnet::ConnPtr c = *conn;
    {
      msync::MutexLock lock(&s->mu);
      // The closed flag is read under the same lock that guards the insert, so a connection
      // accepted during Close is either in the set Close copies or dropped here.
      if (s->closed || s->matching.size() >= kMaxMatching) {
        if (!s->closed) s->logger.Error("too many connections being matched; closed", {mlog::String("mux", s->name)});
        Drop(c);
        continue;
      }
      s->matching.insert(c);
    }
    if (auto st = msync::StartDetachedThread([s, c] { s->Handle(c); }); !st) {
      s->logger.Error("connection refused", {mlog::String("mux", s->name), mlog::Err(st.error())});
      {
        msync::MutexLock lock(&s->mu);
        s->matching.erase(c);
      }
      Drop(c);
    }
  }
}

void Mux::Close() {
  const std::shared_ptr<State> s = state_;
  s->CloseRoot();
  s->StopSubs();
  std::vector<mnet::ConnPtr> open;
  {
    msync::MutexLock lock(&s->mu);
    s->closed = true;
    open.assign(s->matching.begin(), s->matching.end());
  }
  // Closed outside the lock, which the woken threads need to leave the set. A read that fails this
  // way counts as the end of input, so the catch-all may still choose such a connection; its
  // sub-listener is already stopped, so Deliver gives false and Handle drops it.
  for (auto& c : open) Drop(c);
}

}  // namespace spedra::protocolrouter
