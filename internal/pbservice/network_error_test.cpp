/*
 * Feeds one error per case to logNetworkError through a logger that writes into a string, and
 * takes an empty string to mean that the error was passed over as an ordinary end of a peer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internal/pbservice/service.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"

namespace spedra::pbservice {
namespace {

// The ordinary ends of a peer are known by their kind, also once a step
// wrapped them; anything else is logged.
TEST(LogNetworkError, OrdinaryPeerEndsAreNotLogged) {
  struct Case {
    std::string name;
    merrors::Error err;
    bool logged;
  };
  const Case cases[] = {
      {"closed", mnet::ClosedError("read tcp 127.0.0.1:1->127.0.0.1:2"), false},
      {"broken pipe", merrors::Error::Os("write tcp 127.0.0.1:1->127.0.0.1:2", "", EPIPE), false},
      {"reset", merrors::Error::Os("read tcp 127.0.0.1:1->127.0.0.1:2", "", ECONNRESET), false},
      {"wrapped", merrors::Error::Os("write tcp 127.0.0.1:1->127.0.0.1:2", "", EPIPE).Wrap("send error"), false},
      {"time-out", merrors::Error::Os("read tcp 127.0.0.1:1->127.0.0.1:2", "", ETIMEDOUT), true},
      {"other", merrors::Error("error marshaling segment: segment too large"), true},
  };
  for (const Case& c : cases) {
    // A fresh string per case, so that text logged for an earlier error cannot pass for output of
    // this one.
    std::string out;
    logNetworkError(mlog::NewTestLogger(&out), "sendResponse error", c.err);
    EXPECT_EQ(!out.empty(), c.logged) << c.name << ": " << out;
    // A silent case has no text to search, so only logged ones are checked for the caller's
    // message.
    if (c.logged) {
      EXPECT_NE(out.find("sendResponse error"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace spedra::pbservice
