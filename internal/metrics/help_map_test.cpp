/*
 * Checks the metric catalogue from both sides, the nested map of HelpMap() and the flat list of
 * Entries(). The tests pin the totals, compare a few help texts word for word, and rebuild the
 * exported name of every entry to check its form and uniqueness. Adding or removing a metric
 * therefore means changing the counts here as well.
 */
#include "internal/metrics/help_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace spedra::metrics {
namespace {

TEST(HelpMapTest, HoldsTheWholeCatalogue) {
  const HelpTexts& m = HelpMap();
  EXPECT_EQ(m.size(), 21u);
  size_t entries = 0;
  for (const auto& [component, names] : m) entries += names.size();
  EXPECT_EQ(entries, 105u);
  // A component and name pair listed twice would collapse into one key of the map, so the equal
  // totals also rule out repeated pairs.
  EXPECT_EQ(Entries().size(), 105u);
  ASSERT_EQ(m.at("").size(), 1u);
  EXPECT_EQ(m.at("").at("info"), "General information about the Orvane Spedra Agent.");
}

TEST(HelpMapTest, GivenTexts) {
  struct Case {
    const char* component;
    const char* name;
    const char* help;
  } cases[] = {
      {"cache", "hits", "Overall number of cache hits; not necessarily because of network requests."},
      {"sys_load", "1", "Load average for the past minute."},
      {"in", "requests",
       "Count of HTTP requests separated by method and return code. e.g. "
       "zoq_agent_in_requests{code=\"200\",method=\"GET\"} 32631"},
      {"downstream", "bytes_out_persec",
       "Bytes, per second, sent to clients downstream. e.g. client downloads from cache. The rate "
       "is measured during a request. i.e. Server idle time is ignored."},
      {"sys_cpu", "percent",
       "Percentage of CPU in use by the whole system. This is a percentage of all the available "
       "CPU cores. For example, if there are two cores and one is being used at 100% while the "
       "other is idle, this metric will report 50%."},
      {"zdx", "last_downstream_cached_bytes_value",
       "The last value of cached bytes down (used for the 24h calculation.)"},
      {"protobuf", "retriever_items", "Number of items retrieved by the protobuf item retriever."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HelpMap().at(c.component).at(c.name), c.help) << c.component << " " << c.name;
  }
}

bool ValidMetricName(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char ch : s) {
    // isalnum is undefined for negative values, which a plain char above 0x7f may have, hence the
    // cast.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != ':') return false;
  }
  return true;
}

TEST(HelpMapTest, EveryEntryIsWellFormed) {
  std::set<std::string> exported;
  for (const Entry& e : Entries()) {
    // The joined name is checked, not the bare one: "1" of sys_load starts with a digit, yet
    // zoq_agent_sys_load_1 is valid.
    std::string name = "zoq_agent";
    if (!e.component.empty()) name += "_" + e.component;
    name += "_" + e.name;
    EXPECT_TRUE(ValidMetricName(name)) << name;
    // Different pairs can join to the same text, as "a_b" with "c" and "a" with "b_c" do, so
    // uniqueness is tested after joining.
    EXPECT_TRUE(exported.insert(name).second) << "duplicate " << name;
    EXPECT_FALSE(e.help.empty()) << name;
    // HELP is a single line of the text exposition, so its text must not break it.
    EXPECT_EQ(e.help.find('\n'), std::string::npos) << name;
    EXPECT_EQ(e.kind == Kind::kFamily, !e.label_names.empty()) << name;
    if (e.kind == Kind::kRate) {
      EXPECT_NE(e.help.find("The rate is measured during a request."), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(exported.count("zoq_agent_info"));
  EXPECT_TRUE(exported.count("zoq_agent_sys_load_15"));
}

TEST(HelpMapTest, UnknownNamesHaveNoEntry) {
  // The updater builds the sys_net gauge names from interface names at run time; the catalogue
  // holds no texts for them.
  EXPECT_EQ(HelpMap().count("sys_net"), 0u);
  EXPECT_EQ(HelpMap().at("cache").count("nonesuch"), 0u);
}

}  // namespace
}  // namespace spedra::metrics
