// TestConfig: the record of loadtest.cfg, the description of one load test
// that the controller runs. The file is one JSON object whose keys are the
// field names; each setting is followed by a "...Doc" text that explains
// it and is never used.
//
// A TestConfig is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace spedra::loadtest {

struct TestConfig {
  std::string Doc;
  std::string Name;
  std::string NameDoc;
  std::vector<std::string> Clients;
  std::string ClientsDoc;
  std::string Target;
  std::string TargetDoc;
  mtime::Duration Span;
  std::string SpanDoc;
  std::vector<std::string> NamespacePrefixes;
  std::string NamespacePrefixesDoc;
  int64_t ItemCount = 0;
  std::string ItemCountDoc;
  std::vector<std::string> ItemSizes;
  std::string ItemSizesDoc;
  mtime::Duration RequestTimeout;
  std::string RequestTimeoutDoc;
  bool SkipPuts = false;
  std::string SkipPutsDoc;
  int64_t PutConcurrency = 0;
  std::string PutConcurrencyDoc;
  int64_t GetJobs = 0;
  std::string GetJobsDoc;
  int64_t GetConcurrency = 0;
  std::string GetConcurrencyDoc;

  // Writes the record as four-space-indented JSON. Unless `overwrite`, a
  // path that exists (or whose status cannot be read) is refused.
  merrors::Status Save(const std::string& path, bool overwrite) const;
  // The JSON text that Save writes.
  std::string JSON() const;
};

// The defaults that --create writes, with their documentation.
const TestConfig& defaultTestConfig();

// Reads the first JSON value of the file into an empty record (absent keys
// keep their zero value); an ItemCount below 1 becomes 100000.
merrors::Result<TestConfig> ReadTestConfig(const std::string& path);

}  // namespace spedra::loadtest
