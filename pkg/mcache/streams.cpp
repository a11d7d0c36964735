// The key listings of the cache store. Each runs a feeder thread that reads
// short read transactions and sends outside them, so a slow reader never
// holds the engine's read side.

#include "pkg/mcache/streams.h"

#include <vector>

#include "pkg/mcache/cache.h"
#include "pkg/msync/thread.h"

namespace spedra::mcache {

namespace {

template <typename T>
struct Queues {
  std::shared_ptr<mchan::Chan<T>> values;
  std::shared_ptr<mchan::Chan<merrors::Error>> errors;

  explicit Queues(size_t capacity)
      : values(std::make_shared<mchan::Chan<T>>(capacity)),
        errors(std::make_shared<mchan::Chan<merrors::Error>>(capacity)) {}

  void Close() const {
    // Errors first: a consumer that reads values until they are closed then finds the error queue
    // complete and can drain it without waiting.
    errors->Close();
    values->Close();
  }

  // Starts the feeder; a feeder that cannot start ends the stream with
  // the failure as its only error.
  KeyStream<T> Start(std::function<void()> feeder) const {
    if (auto st = msync::StartDetachedThread(std::move(feeder)); !st) {
      // The queue is new and empty: the error fits.
      (void)errors->TrySend(st.error());
      Close();
    }
    return KeyStream<T>(values, errors);
  }
};

}  // namespace

KeyStream<std::string> Cache::CairnCacheKeysByLeastEvictable() {
  Queues<std::string> q(cairnCacheKeysByLeastEvictableChanSize);
  // The captured self keeps the cache alive for as long as the detached feeder runs, even when the
  // caller lets go of it.
  return q.Start([self = shared_from_this(), q]() {
    constexpr size_t kBatch = cairnCacheKeysByLeastEvictableChanSize;
    std::optional<std::string> resume;
    bool first = true;
    std::vector<std::string> values;
    std::vector<merrors::Error> errors;
    for (;;) {
      values.clear();
      errors.clear();
      bool more = false;
      auto st = self->tracking_->db().View([&](cairn::Tx& tx) -> merrors::Status {
        cairn::Bucket* b = tx.Bucket(evictionBucketName);
        if (b == nullptr) return merrors::Failf("no eviction bucket");
        cairn::Cursor c = b->Cursor();
        cairn::Pair p;
        // Walks the bucket backwards, from the greatest eviction key down. Later batches find
        // their place by key: with a, b, d and resume at b, Prev gives a; if b is gone, Seek stops
        // at d and Prev still gives a.
        if (first) {
          p = c.Last();
        } else {
          // Just before the last key read, even when it was deleted since.
          c.Seek(*resume);
          p = c.Prev();
        }
        for (; p.key; p = c.Prev()) {
          // Copied because the next batch needs it in a new transaction, and set before decoding
          // so that a malformed key is passed once and not met again.
          resume = std::string(*p.key);
          if (auto ck = cacheKeyFromEvictionKey(*p.key); ck) {
            values.push_back(std::move(*ck));
          } else {
            errors.push_back(ck.error());
          }
          // Either list reaching 1024 ends the batch. more is set only here, after resume has a
          // value, so the next round can dereference it.
          if (values.size() >= kBatch || errors.size() >= kBatch) {
            more = true;
            break;
          }
        }
        if (c.Err()) return merrors::Fail(*c.Err());
        return {};
      });
      first = false;
      for (auto& v : values) {
        if (!q.values->Send(std::move(v))) return q.Close();
      }
      for (auto& e : errors) {
        if (!q.errors->Send(std::move(e))) return q.Close();
      }
      if (!st) {
        // Fails only when the consumer has stopped the stream.
        (void)q.errors->Send(st.error());
        break;
      }
      if (!more) break;
      if (self->streamBatchSent_) self->streamBatchSent_();
    }
    q.Close();
  });
}

KeyStream<std::string> Cache::Namespaces(std::string_view marker, int64_t count) {
  Queues<std::string> q(namespacesChanSize);
  // The marker is copied because the feeder may outlive the caller's string; mutable lets it
  // advance resume and count down.
  return q.Start([self = shared_from_this(), q, resume = std::string(marker), count]() mutable {
    constexpr size_t kBatch = namespacesChanSize;
    std::vector<std::string> names;
    for (;;) {
      names.clear();
      bool more = false;
      auto st = self->tracking_->db().View([&](cairn::Tx& tx) -> merrors::Status {
        cairn::Bucket* b = tx.Bucket(creationBucketName);
        if (b == nullptr) return merrors::Failf("no creation bucket");
        cairn::Cursor c = b->Cursor();
        cairn::Pair p = c.Seek(resume);
        // Seek may stop on the marker itself, which is excluded. The comparison matters: for
        // marker bb among a, b, c it stops at c, which an unconditional Next would lose.
        if (p.key && *p.key == resume) p = c.Next();
        for (; p.key; p = c.Next()) {
          names.emplace_back(*p.key);
          if (names.size() >= kBatch) {
            // Taken before the send loop moves the names out.
            resume = names.back();
            more = true;
            break;
          }
        }
        if (c.Err()) return merrors::Fail(*c.Err());
        return {};
      });
      for (auto& n : names) {
        if (!q.values->Send(std::move(n))) return q.Close();
        // Tested after the send, so 0 and -5 still give one name; 2 gives a, then b, and ends.
        // Reaching the count ends the stream before st is looked at.
        if (--count <= 0) return q.Close();
      }
      if (!st) {
        // Fails only when the consumer has stopped the stream.
        (void)q.errors->Send(st.error());
        break;
      }
      if (!more) break;
      if (self->streamBatchSent_) self->streamBatchSent_();
    }
    q.Close();
  });
}

KeyStream<pb::KeyTimestamp> Cache::KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                             int64_t count) {
  Queues<pb::KeyTimestamp> q(keysSinceChanSize);
  // resume starts as the creation key of (since, marker), so the first batch seeks and skips just
  // as later ones do.
  return q.Start(
      [self = shared_from_this(), q, ns = std::string(ns), resume = creationKey(since, marker), count]() mutable {
        constexpr size_t kBatch = keysSinceChanSize;
        std::vector<pb::KeyTimestamp> batch;
        for (;;) {
          batch.clear();
          bool more = false;
          auto st = self->tracking_->db().View([&](cairn::Tx& tx) -> merrors::Status {
            cairn::Bucket* b = tx.Bucket(creationBucketName);
            if (b == nullptr) return merrors::Failf("no creation bucket");
            cairn::Bucket* nested = b->Nested(ns);
            // An unknown namespace is an empty listing, not an error.
            if (nested == nullptr) return {};
            cairn::Cursor c = nested->Cursor();
            cairn::Pair p = c.Seek(resume);
            if (p.key && *p.key == resume) p = c.Next();
            for (; p.key; p = c.Next()) {
              // Also moves past a key that does not decode; such a key is left out without an
              // error.
              resume = std::string(*p.key);
              if (auto kt = keyTimestampFromCreationKey(*p.key)) batch.push_back(std::move(*kt));
              if (batch.size() >= kBatch) {
                more = true;
                break;
              }
            }
            if (c.Err()) return merrors::Fail(*c.Err());
            return {};
          });
          for (auto& kt : batch) {
            // Tested before the send, unlike in Namespaces, so a count of 0 or less gives no keys.
            if (count <= 0) break;
            if (!q.values->Send(std::move(kt))) return q.Close();
            --count;
          }
          if (!st) {
            // Fails only when the consumer has stopped the stream.
            (void)q.errors->Send(st.error());
            break;
          }
          // A count used up exactly at a batch's end saves the next transaction: 1024 of 2500 keys
          // takes one batch.
          if (!more || count <= 0) break;
          if (self->streamBatchSent_) self->streamBatchSent_();
        }
        q.Close();
      });
}

}  // namespace spedra::mcache
