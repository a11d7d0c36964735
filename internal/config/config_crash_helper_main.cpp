// Saves the configuration of a persist directory over and over, each time
// with a new generation number in several fields, until it is killed. The
// crash test kills it at random moments and checks that the file on disk
// always loads with one complete generation.
#include <cstdio>
#include <string>

#include "internal/config/config.h"

namespace {

// A value spread over the file so that each save writes many bytes.
std::string Payload(int64_t n) {
  std::string out;
  for (int i = 0; i < 400; ++i) out += "protobuf://host-" + std::to_string(n) + ":1234 ";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PERSIST_DIR\n", argv[0]);
    return 2;
  }
  auto loaded = spedra::config::GetConfig(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
    return 2;
  }
  spedra::config::Config& c = **loaded;
  for (int64_t n = c.LastUsedHTTPPort + 1;; ++n) {
    const std::string gen = "gen-" + std::to_string(n);
    c.AgentID = gen;
    c.LastUsedHTTPPort = n;
    c.ProtobufForwardPuts = Payload(n);
    c.AgentName = gen;
    if (auto st = c.Save(); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 3;
    }
  }
}
