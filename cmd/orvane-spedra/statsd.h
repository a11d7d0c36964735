// StatsdClient: sends StatsD gauges as UDP datagrams, one per gauge
// ("name:value|g"), to one address. Delivery is not confirmed: UDP.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::orvane_spedra {

// Where the older performance suite sends its gauges unless
// ORVANE_SPEDRA_STATSD_ADDRESS ("host:port") names another endpoint.
inline constexpr std::string_view kDefaultStatsdAddress = "statsd.metrics.orvane-spedra.invalid:8125";
inline constexpr const char* kStatsdAddressEnv = "ORVANE_SPEDRA_STATSD_ADDRESS";

class StatsdClient {
 public:
  // Resolves "host:port" and opens a UDP socket connected to it.
  static merrors::Result<std::unique_ptr<StatsdClient>> Dial(std::string_view address);
  ~StatsdClient();
  StatsdClient(const StatsdClient&) = delete;
  StatsdClient& operator=(const StatsdClient&) = delete;

  merrors::Status Gauge(std::string_view name, int64_t value);
  merrors::Status Close();

 private:
  explicit StatsdClient(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace spedra::orvane_spedra
