// RequestHandlers: the request handlers as the connection loop sees them.
// The loop reads each segment, finds the kind of request its payload's
// type URL names, decodes the request into a message of that kind and
// hands it over: on a request task (Handle), or, for a short request, on
// the read loop's own thread (HandleHere), which may give the long rest of
// an answer back to run as a request task. Everything a handler needs
// besides the request and its connection (the store, the policy, the
// metrics) is the handlers' own.
//
// A handler answers through the connection and gives false when the
// connection must be closed (a broken stream, an answer that could not be
// sent).
//
// Thread safety: every method may be called from the threads of every
// connection at once; a Rest is run by one thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/pbservice/service_conn.h"
#include "pkg/mchan/chan.h"
#include "pkg/mlog/logger.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice {

class RequestHandlers {
 public:
  // One kind of request.
  struct Kind {
    // An empty request of the kind, to decode into.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    // The message type `make` gives.
    const google::protobuf::Descriptor* descriptor = nullptr;
    // Short enough to answer on the read loop's thread (head, delete,
    // info, get): a hand-off to a request thread and back costs more.
    bool answeredHere = false;
  };

  // What is left of an answer begun on the read loop: the pieces of a get
  // of a large item, or of one still being written. Destroying it lets go
  // of what it holds; it refers to the request it answers, which must
  // outlive it.
  class Rest {
   public:
    virtual ~Rest() = default;
    // Sends the rest; false when the connection must be closed.
    virtual bool Send(PBServiceConn& conn) = 0;
  };

  virtual ~RequestHandlers() = default;

  // The kind a payload's type URL names; null for none.
  virtual const Kind* Find(const std::string& typeURL) const = 0;
  // Runs a request of `kind` to its end. `more`: the queue of its further
  // segments when the first one continues (null otherwise); `shutdown`:
  // set once the service stops.
  virtual bool Handle(const Kind& kind, const mlog::Logger& log, const Rpc::Segment& segment,
                      google::protobuf::Message& request, PBServiceConn& conn, const std::shared_ptr<StreamQueue>& more,
                      const mchan::Event& shutdown) = 0;
  // Runs a request of a kind answeredHere on the calling (read loop)
  // thread, with `buffer` (the loop's frame buffer, free once the request
  // is decoded) to read into. Gives the rest that must run as a request
  // task, or none when the request is answered; `keep` is then what Handle
  // would have given.
  virtual std::unique_ptr<Rest> HandleHere(const Kind& kind, const mlog::Logger& log, const Rpc::Segment& segment,
                                           google::protobuf::Message& request, PBServiceConn& conn,
                                           const mchan::Event& shutdown, std::span<char> buffer, bool& keep) = 0;
};

}  // namespace spedra::pbservice
