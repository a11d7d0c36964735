/*
 * Converts load-test settings between a TestConfig and its JSON text. One table pairs each key
 * with a pointer to the member it belongs to, and both directions use it, so the keys written and
 * the keys accepted cannot drift apart. Writing walks the table in order and picks the output form
 * by member type; Save then puts that text into a file. Reading parses the file, matches keys to
 * the table without regard to case, and stops at the first value of the wrong type. The built-in
 * defaults at the end are a separate record: reading does not start from them.
 */
#include "internal/loadtest/test_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/mtext/go_value.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"

namespace spedra::loadtest {

namespace {

using Member = std::variant<std::string TestConfig::*, std::vector<std::string> TestConfig::*,
                            mtime::Duration TestConfig::*, int64_t TestConfig::*, bool TestConfig::*>;

// One row of the table: the key as it stands in the file and in error messages, and the member it
// maps to. The pointer's alternative in the variant also carries the type, so no separate type tag
// has to be kept in step.
struct FieldDesc {
  const char* name;
  Member member;
};

// The fields in file order.
const std::vector<FieldDesc>& Fields() {
  // Built on the first call and shared afterwards. The order of the rows is the order of the keys
  // in the output. A new setting needs a row here, or it is neither written nor read.
  static const std::vector<FieldDesc> fields = {
      {"Doc", &TestConfig::Doc},
      {"Name", &TestConfig::Name},
      {"NameDoc", &TestConfig::NameDoc},
      {"Clients", &TestConfig::Clients},
      {"ClientsDoc", &TestConfig::ClientsDoc},
      {"Target", &TestConfig::Target},
      {"TargetDoc", &TestConfig::TargetDoc},
      {"Span", &TestConfig::Span},
      {"SpanDoc", &TestConfig::SpanDoc},
      {"NamespacePrefixes", &TestConfig::NamespacePrefixes},
      {"NamespacePrefixesDoc", &TestConfig::NamespacePrefixesDoc},
      {"ItemCount", &TestConfig::ItemCount},
      {"ItemCountDoc", &TestConfig::ItemCountDoc},
      {"ItemSizes", &TestConfig::ItemSizes},
      {"ItemSizesDoc", &TestConfig::ItemSizesDoc},
      {"RequestTimeout", &TestConfig::RequestTimeout},
      {"RequestTimeoutDoc", &TestConfig::RequestTimeoutDoc},
      {"SkipPuts", &TestConfig::SkipPuts},
      {"SkipPutsDoc", &TestConfig::SkipPutsDoc},
      {"PutConcurrency", &TestConfig::PutConcurrency},
      {"PutConcurrencyDoc", &TestConfig::PutConcurrencyDoc},
      {"GetJobs", &TestConfig::GetJobs},
      {"GetJobsDoc", &TestConfig::GetJobsDoc},
      {"GetConcurrency", &TestConfig::GetConcurrency},
      {"GetConcurrencyDoc", &TestConfig::GetConcurrencyDoc},
  };
  return fields;
}

// Folds case byte by byte, so "itemcount" matches "ItemCount". The casts matter because tolower is
// undefined for the negative values that a plain char can hold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The caller names the expected type, so a list reports "[]string" when the value is no array and
// "string" when one element is wrong.
merrors::Error TypeError(const nlohmann::json& v, const char* field, const char* type) {
  return merrors::Error(fmt::format("json: cannot unmarshal {} into Go struct field TestConfig.{} of type {}",
                                    mtext::GoTypeName(v), field, type));
}

// Stores one JSON value in the member that the row points to, or returns an error if the type does
// not fit.
merrors::Status Assign(TestConfig& cfg, const FieldDesc& f, const nlohmann::json& v) {
  if (v.is_null()) return {};  // null leaves a field as it is
  // The lambda is instantiated once per pointer type in Member, and `if constexpr` keeps just the
  // matching branch. The last branch takes whatever is left, today bool, so a new alternative
  // needs a branch of its own above it.
  return std::visit(
      [&](auto member) -> merrors::Status {
        using T = std::remove_cvref_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return merrors::Fail(TypeError(v, f.name, "string"));
          cfg.*member = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!v.is_array()) return merrors::Fail(TypeError(v, f.name, "[]string"));
          // Collected aside and moved in at the end: a bad element leaves the member untouched,
          // and the new list replaces the old one instead of extending it.
          std::vector<std::string> out;
          for (const auto& item : v) {
            if (!item.is_string()) return merrors::Fail(TypeError(item, f.name, "string"));
            out.push_back(item.get<std::string>());
          }
          cfg.*member = std::move(out);
        } else if constexpr (std::is_same_v<T, mtime::Duration>) {
          return (cfg.*member).UnmarshalJSON(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!v.is_number()) return merrors::Fail(TypeError(v, f.name, "int"));
          // A number written with a fraction or exponent parses as a float, yet may still be
          // whole: 1e3 is stored as 1000, while 1.5 differs from its truncated value 1 and is
          // refused.
          if (v.is_number_float()) {
            const double d = v.get<double>();
            if (d != std::trunc(d)) return merrors::Fail(TypeError(v, f.name, "int"));
            cfg.*member = static_cast<int64_t>(d);
          } else {
            cfg.*member = v.get<int64_t>();
          }
        } else {
          if (!v.is_boolean()) return merrors::Fail(TypeError(v, f.name, "bool"));
          cfg.*member = v.get<bool>();
        }
        return {};
      },
      f.member);
}

// The indents are fixed for a list that sits one level deep: elements at eight spaces and the
// closing bracket at four, in line with the keys that JSON writes. An empty list stays on one
// line.
void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    out += "        ";
    mtext::AppendJSONString(out, list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += "    ]";
}

}  // namespace

// Built by hand rather than by the JSON library, whose default objects sort their keys; this way a
// setting stays next to its Doc text.
std::string TestConfig::JSON() const {
  std::string out = "{\n";
  const auto& fields = Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    out += "    ";
    mtext::AppendJSONString(out, fields[i].name);
    out += ": ";
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            mtext::AppendJSONString(out, this->*member);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            AppendStringList(out, this->*member);
          } else if constexpr (std::is_same_v<T, mtime::Duration>) {
            out += (this->*member).MarshalJSON();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(this->*member);
          } else {
            out += (this->*member) ? "true" : "false";
          }
        },
        fields[i].member);
    // Every row but the last gets a comma: with 25 rows, i = 24 gives 25 < 25, which is false, so
    // only the newline follows.
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

merrors::Status TestConfig::Save(const std::string& path, bool overwrite) const {
  if (!overwrite) {
    struct stat st {};
    // Only ENOENT lets the write go on. Any other stat failure, such as a directory that may not
    // be searched, leaves it unknown whether a file is there and counts as existing.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return merrors::Failf("{} file already exists; please remove the file first if you wish to recreate it",
                            mtext::Quote(path));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  const std::string text = JSON();
  size_t done = 0;
  // write may take fewer bytes than offered. If 4096 of 5000 are taken, `done` becomes 4096 and
  // the next round offers the remaining 904.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted by a signal before anything was written, so the same range is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return merrors::Fail(merrors::Error::Os("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result decides whether Save
  // succeeded.
  if (::close(fd) != 0) return merrors::Fail(merrors::Error::Os("close", path, errno));
  return {};
}

merrors::Result<TestConfig> ReadTestConfig(const std::string& path) {
  // Puts the path in front of the cause, so the failures below share one form.
  const auto fail = [&](const merrors::Error& cause) {
    return merrors::Fail(cause.Wrap(fmt::format("unable to read {}", mtext::Quote(path))));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(merrors::Error::Os("open", path, errno));
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return fail(merrors::Error(e.what()));
  }
  TestConfig cfg;
  // A document that is just null passes and gives the same record as an empty object.
  if (!doc.is_object() && !doc.is_null()) {
    return fail(merrors::Error(
        fmt::format("json: cannot unmarshal {} into Go value of type loadtest.TestConfig", mtext::GoTypeName(doc))));
  }
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // A key that matches no row is ignored. Two keys that differ only in case fill the same
      // member, and the one visited later wins unless its value is null.
      for (const FieldDesc& f : Fields()) {
        if (!EqualFold(it.key(), f.name)) continue;
        if (auto st = Assign(cfg, f, it.value()); !st) return fail(st.error());
        break;
      }
    }
  }
  // Covers an absent key, an explicit 0 and negative numbers alike. The number is the same as the
  // default in defaultTestConfig; keep the two in step.
  if (cfg.ItemCount < 1) cfg.ItemCount = 100000;
  return cfg;
}

const TestConfig& defaultTestConfig() {
  // Built once, on the first call, and handed out as a const reference; copy it to change a
  // setting.
  static const TestConfig cfg = [] {
    TestConfig c;
    c.Doc =
        "This file is JSON; the fields ending in Doc stand in for comments. It defines an overall load test that "
        "manages jobs run on load-test-client instances and then gathers and reports their results.";
    c.Name = "loadtest";
    c.NameDoc =
        "Prefixed to the test's unique id in the test_id that every log line carries, to help searching the logs "
        "later.";
    c.Clients = {"127.0.0.1:12345"};
    c.ClientsDoc = "The ip:port of every load-test-client to use.";
    c.Target = "127.0.0.1:10080";
    c.TargetDoc =
        "The ip:port of the cache service to test, as the clients see it, since the clients make the requests.";
    c.Span = mtime::Duration(std::chrono::hours(1));
    c.SpanDoc = "The longest time to test.";
    c.NamespacePrefixes = {"load-test"};
    c.NamespacePrefixesDoc =
        "The namespace prefixes. Each stands for three namespaces with the suffixes -metadata, -artifacts and "
        "-shadercache, which is how the editor uses the cache for one project. The prefixes are tested at the same "
        "time with the same settings, so three prefixes emulate three projects (nine namespaces) on one cache "
        "service.";
    c.ItemCount = 100000;
    c.ItemCountDoc = "The number of items per namespace prefix.";
    // The shares add up to 100: 5 + 35 + 50.5 + 9 + 0.5. Keep that sum when changing one of them.
    c.ItemSizes = {"5% 500-100,000", "35% 100,000-500,000", "50.5% 50-500", "9% 500,000-1,000,000",
                   "0.5% 1,000,000-5,000,000"};
    c.ItemSizesDoc =
        "The sizes of the items put. Each string \"x% y-z\" means that x percent of the items are between y and z "
        "bytes. The default configuration creates around 8 GB of data.";
    c.RequestTimeout = mtime::Duration(std::chrono::seconds(10));
    c.RequestTimeoutDoc = "The time after which a request counts as an error.";
    c.SkipPuts = false;
    c.SkipPutsDoc = "Skips the put jobs, for retesting gets after the puts were done before.";
    c.PutConcurrency = 1;
    c.PutConcurrencyDoc =
        "Simultaneous put requests per put job; the editor uploads one at a time. One put job runs per namespace "
        "prefix.";
    c.GetJobs = 10;
    c.GetJobsDoc =
        "The number of get jobs per namespace prefix, each emulating one editor; 3 prefixes and 10 get jobs make 30 "
        "get jobs. A negative number auto-scales: the initial jobs start, one job is added every 15 seconds until an "
        "error happens, and the jobs then run until the Span ends, looping over the ItemCount items again and "
        "again.";
    c.GetConcurrency = 64;
    c.GetConcurrencyDoc =
        "Simultaneous get requests per get job (the editor's download concurrency), all over one TCP connection; "
        "more connections need more get jobs.";
    return c;
  }();
  return cfg;
}

}  // namespace spedra::loadtest
