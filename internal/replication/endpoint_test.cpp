// Endpoint texts, the setting's word split, the host:port check of peers
// named by requests, and the marker records of the item retriever.
#include "internal/replication/endpoint.h"

#include <gtest/gtest.h>

#include "internal/replication/item_retriever.h"

namespace spedra::replication {
namespace {

TEST(EndpointTest, Parse) {
  struct Case {
    std::string text;
    std::string host;
    bool tls;
    std::string nspace;
  };
  // The path cases differ in what follows the authority. Nothing and a lone "/" both give an empty
  // namespace, "//x" keeps its second slash, and percent escapes are decoded: %C3%A9 becomes the
  // two UTF-8 bytes of "é" and %20 a space.
  const Case cases[] = {
      {"protobuf://a.example:10080", "a.example:10080", false, ""},
      {"protobuf://a:1/", "a:1", false, ""},
      {"protobuf://a:1/x", "a:1", false, "x"},
      {"protobuf://a:1//x", "a:1", false, "/x"},
      {"protobuf://a:1/x/y", "a:1", false, "x/y"},
      {"protobuf://a:1/caf%C3%A9%20ns", "a:1", false, "café ns"},
      {"PROTOBUF://a:1/x", "a:1", false, "x"},
      {"protobuftls://b:2/n", "b:2", true, "n"},
      {"ProtobufTLS://b:2", "b:2", true, ""},
      {"protobuf:a:1", "", false, ""},  // no authority: every request fails
  };
  for (const Case& c : cases) {
    auto ep = parseProtobufEndpoint(c.text);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().Message();
    EXPECT_EQ(ep->host, c.host) << c.text;
    EXPECT_EQ(ep->tls, c.tls) << c.text;
    EXPECT_EQ(ep->nspace, c.nspace) << c.text;
  }
}

TEST(EndpointTest, ParseErrors) {
  auto http = parseProtobufEndpoint("http://a:1/x");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Message(), "unknown scheme \"http\"");
  auto none = parseProtobufEndpoint("a:1");
  ASSERT_FALSE(none);
  // The scheme is a known one, so the failure comes from the URL parser: "zz" is not a pair of hex
  // digits.
  auto bad = parseProtobufEndpoint("protobuf://a:1/%zz");
  ASSERT_FALSE(bad);
}

TEST(EndpointTest, SplitOnWhiteSpace) {
  EXPECT_EQ(SplitEndpoints(""), std::vector<std::string>{});
  EXPECT_EQ(SplitEndpoints(" \t\n "), std::vector<std::string>{});
  // A run such as "\n\n" separates like a single character, and the outer spaces add no empty
  // words.
  EXPECT_EQ(SplitEndpoints(" protobuf://a:1\tprotobuftls://b:2/x\n\nprotobuf://c:3 "),
            (std::vector<std::string>{"protobuf://a:1", "protobuftls://b:2/x", "protobuf://c:3"}));
}

TEST(EndpointTest, ValidHostPort) {
  struct Case {
    std::string addr;
    bool ok;
  };
  // Ports 1 and 65535 are the accepted limits, 0 and 65536 their nearest refused neighbours. "8o"
  // ends in a letter. The URL, path, user and white space cases already fail on a forbidden
  // character, before the address is split.
  const Case cases[] = {
      {"127.0.0.1:10080", true}, {"agent.local:1", true}, {"[::1]:65535", true},
      {"host", false},           {"host:", false},        {":80", false},
      {"host:0", false},         {"host:65536", false},   {"host:8o", false},
      {"http://host:80", false}, {"host:80/path", false}, {"user@host:80", false},
      {"ho st:80", false},       {"host:80\n", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidHostPort(c.addr), c.ok) << c.addr;
}

TEST(MarkerTest, MetaKeyQuotesHostAndNamespace) {
  EXPECT_EQ(MarkerMetaKey("a:1", "ns"), "item_retriever:\"a:1\":\"ns\"");
  // The namespace here is the three characters q, quote and backslash. Escaping them keeps the
  // closing quote of the key unambiguous.
  EXPECT_EQ(MarkerMetaKey("a:1", "q\"\\"), "item_retriever:\"a:1\":\"q\\\"\\\\\"");
  EXPECT_EQ(MarkerMetaKey("a:1", ""), "item_retriever:\"a:1\":\"\"");
}

TEST(MarkerTest, Records) {
  // The zero time, wrapped to 64-bit nanoseconds.
  EXPECT_EQ(MarkerRecord({"", mtime::Time()}).dump(), R"({"Key":"","Timestamp":-6795364578871345152})");
  // 1700000000 seconds times 10^9 plus 123456789 gives the number expected in the record.
  const pb::KeyTimestamp kt{"k\"1", mtime::Unix(1700000000, 123456789)};
  const nlohmann::json record = MarkerRecord(kt);
  EXPECT_EQ(record.dump(), R"({"Key":"k\"1","Timestamp":1700000000123456789})");
  auto back = ParseMarkerRecord(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key, kt.Key);
  EXPECT_EQ(back->Timestamp.UnixNano(), kt.Timestamp.UnixNano());

  // The unset marker reads back as a time before every real creation.
  auto unset = ParseMarkerRecord(MarkerRecord({"", mtime::Time()}));
  ASSERT_TRUE(unset);
  // About 6.8 * 10^18 nanoseconds are some 215 years, which counted back from 1970 lead into 1754.
  // The unset time thus does not come back as the zero time it was written from.
  EXPECT_EQ(unset->Timestamp.Year(), 1754);
  EXPECT_EQ(unset->Timestamp.UnixNano(), -6795364578871345152);

  // Any valid JSON of that shape: names in any case, the exact one first.
  auto loose = ParseMarkerRecord(nlohmann::json::parse(R"({"key":"a","TIMESTAMP":5,"extra":[1]})"));
  // The unknown member "extra" is ignored, whatever its type.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Key, "a");
  EXPECT_EQ(loose->Timestamp.UnixNano(), 5);
  auto both = ParseMarkerRecord(nlohmann::json::parse(R"({"key":"a","Key":"b"})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Key, "b");

  // A wrong shape is an error and does not fall back to an unset marker: an array, a number as
  // Key, a string as Timestamp.
  EXPECT_FALSE(ParseMarkerRecord(nlohmann::json::parse("[1]")));
  EXPECT_FALSE(ParseMarkerRecord(nlohmann::json::parse(R"({"Key":1})")));
  EXPECT_FALSE(ParseMarkerRecord(nlohmann::json::parse(R"({"Timestamp":"x"})")));
}

}  // namespace
}  // namespace spedra::replication
