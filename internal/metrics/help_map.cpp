#include "internal/metrics/help_map.h"

namespace spedra::metrics {
namespace {

constexpr char kCPUShare[] =
    " This is a percentage of all the available CPU cores. For example, if there are two cores "
    "and one is being used at 100% while the other is idle, this metric will report 50%.";
constexpr char kDuringRequest[] = " The rate is measured during a request. i.e. Server idle time is ignored.";

std::vector<Entry> Build() {
  const std::vector<std::string> code_method = {"code", "method"};
  auto c = [](std::string comp, std::string name, std::string help) {
    return Entry{std::move(comp), std::move(name), Kind::kCounter, {}, std::move(help)};
  };
  auto g = [](std::string comp, std::string name, std::string help) {
    return Entry{std::move(comp), std::move(name), Kind::kGauge, {}, std::move(help)};
  };
  auto r = [](std::string comp, std::string name, std::string help) {
    return Entry{std::move(comp), std::move(name), Kind::kRate, {}, std::move(help) + kDuringRequest};
  };
  // A rate whose text already carries the remark.
  auto rx = [](std::string comp, std::string name, std::string help) {
    return Entry{std::move(comp), std::move(name), Kind::kRate, {}, std::move(help)};
  };
  auto f = [](std::string comp, std::string name, std::vector<std::string> labels, std::string help) {
    return Entry{std::move(comp), std::move(name), Kind::kFamily, std::move(labels), std::move(help)};
  };
  auto jiffies = [&](std::string name, std::string what) {
    return g("sys_cpu", std::move(name), "CPU time, in jiffies, " + std::move(what) + ".");
  };
  auto disk = [&](std::string name, std::string what) {
    return g("sys_disk", std::move(name), std::move(what) + " on the disk where the cache files are written.");
  };

  return {
      f("", "info", {"version"}, "General information about the Orvane Spedra Agent."),

      g("sys", "max_open_files", "Maximum number of open file descriptors the spedra is allowed."),

      jiffies("guest_jiffies", "spent running guest virtual systems"),
      jiffies("guestnice_jiffies", "spent running niced guest virtual systems"),
      jiffies("idle_jiffies", "spent idle"),
      jiffies("iowait_jiffies", "spent waiting for I/O to complete"),
      jiffies("nice_jiffies", "spent in user mode with low priority"),
      g("sys_cpu", "percent", std::string("Percentage of CPU in use by the whole system.") + kCPUShare),
      g("sys_cpu", "process_percent",
        std::string("Percentage of CPU in use by the spedra process itself.") + kCPUShare),
      jiffies("softirq_jiffies", "spent servicing software interrupts"),
      g("sys_cpu", "steal_jiffies", "CPU time guest virtual systems request above their allocations."),
      jiffies("system_jiffies", "spent in kernel mode"),
      jiffies("total_jiffies", "of all kinds added together"),
      jiffies("user_jiffies", "spent in user mode"),

      g("sys_disk", "bytes_free", "Bytes free on the disk where the cache files are written."),
      disk("bytes_total", "Total bytes"),
      disk("bytes_used", "Bytes used"),
      disk("inodes_free", "Inodes free"),
      disk("inodes_total", "Total inodes"),
      disk("inodes_used", "Inodes used"),

      g("sys_load", "1", "Load average for the past minute."),
      g("sys_load", "15", "Load average for the past fifteen minutes."),
      g("sys_load", "5", "Load average for the past five minutes."),

      g("sys_mem", "bytes_free", "Bytes of memory free on the system."),
      g("sys_mem", "bytes_total", "Total bytes of memory on the system."),
      g("sys_mem", "bytes_used", "Bytes of memory in use on the system."),

      c("cache", "bytes_evicted", "Overall bytes evicted from cache."),
      c("cache", "bytes_evicted_unscheduled",
        "Bytes evicted from cache as a result of immediate need while processing a request, i.e. "
        "evictions not part of a scheduled eviction pass."),
      c("cache", "files_evicted", "Overall number of files evicted from cache."),
      c("cache", "files_evicted_unscheduled",
        "Files evicted from cache as a result of immediate need while processing a request, i.e. "
        "evictions not part of a scheduled eviction pass."),
      c("cache", "bytes_in", "Overall bytes written to cache, not necessarily from the network."),
      c("cache", "bytes_out", "Overall bytes read from cache, not necessarily to the network."),
      c("cache", "hits", "Overall number of cache hits; not necessarily because of network requests."),
      c("cache", "misses", "Overall number of cache misses; not necessarily because of network requests."),
      g("cache", "bytes_stored", "Bytes currently stored in cache."),
      g("cache", "files_stored", "Number of files currently stored in cache."),

      g("download", "efficiency",
        "A 0-100 value representing: 100 * zoq_agent_cache_bytes_out / "
        "zoq_agent_downstream_cached_bytes_out"),
      g("download", "saved_seconds",
        "Number of seconds 'saved' as computed by: zoq_agent_cached_bytes_out / "
        "zoq_agent_upstream_bytes_in_persec - zoq_agent_cached_bytes_out / "
        "zoq_agent_downstream_cached_bytes_out_persec"),
      g("download", "seconds",
        "Number of seconds spent 'downloading' as computed by: zoq_agent_downstream_bytes_out / "
        "zoq_agent_downstream_bytes_out_persec"),

      c("downstream", "bytes_in", "Bytes received from clients downstream. e.g. client uploads."),
      c("downstream", "bytes_out", "Bytes sent to clients downstream. e.g. client downloads from cache."),
      c("downstream", "cached_bytes_out",
        "Bytes sent to clients downstream that came from cache rather than being relayed from "
        "upstream."),
      r("downstream", "bytes_in_persec", "Bytes, per second, received from clients downstream. e.g. client uploads."),
      rx("downstream", "bytes_out_persec",
         "Bytes, per second, sent to clients downstream. e.g. client downloads from cache. The rate "
         "is measured during a request. i.e. Server idle time is ignored."),
      r("downstream", "cached_bytes_out_persec",
        "Bytes, per second, sent to clients downstream that came from cache rather than being "
        "relayed from upstream."),

      c("http", "cache_bytes_in", "Bytes written to cache as a result of HTTP requests."),
      c("http", "cache_bytes_out", "Bytes read from cache as a result of HTTP requests."),
      c("http", "cache_hits", "Number of cache hits resulting from HTTP requests."),
      c("http", "cache_misses", "Number of cache misses resulting from HTTP requests."),

      f("in", "requests", code_method,
        "Count of HTTP requests separated by method and return code. e.g. "
        "zoq_agent_in_requests{code=\"200\",method=\"GET\"} 32631"),

      c("loguploader", "lines", "Number of log lines uploaded to the Versa Service."),
      c("loguploader", "lines_failed", "Number of log lines that failed to upload to the Versa Service."),

      c("meta", "bytes_in", "Bytes received by requests that were not cache requests nor Versa service requests."),
      c("meta", "bytes_out", "Bytes sent by requests that were not cache requests nor Versa service requests."),
      f("meta", "in_requests", code_method,
        "Number of requests received that were not cache requests nor Versa service requests. "
        "Counts are separated by method and return code."),
      f("meta", "out_requests", code_method,
        "Number of requests sent that were not cache requests nor Versa service requests. e.g. "
        "uploading log files and metrics. Counts are separated by method and return code."),

      f("out", "requests", code_method, "Number of requests sent. Counts are separated by method and return code."),

      c("prefetcher", "bytes_in", "Bytes received by the background Versa prefetcher."),
      c("prefetcher", "bytes_out", "Bytes sent by the background Versa prefetcher."),
      c("prefetcher", "failures", "Number of failed requests by the background Versa prefetecher."),
      c("prefetcher", "fetches", "Number of files fetched by the background Versa prefetcher."),
      c("prefetcher", "skips",
        "Number of requests skipped by the background Versa prefetcher because the files were "
        "already cached by the time the prefetcher got to them."),

      c("protobuf", "bytes_in", "Bytes received over Protobuf."),
      c("protobuf", "bytes_out", "Bytes sent over Protobuf."),
      c("protobuf", "cache_bytes_in", "Bytes written to cache as a result of Protobuf requests."),
      c("protobuf", "cache_bytes_out", "Bytes read from cache as a result of Protobuf requests."),
      c("protobuf", "cache_hits", "Number of cache hits resulting from Protobuf requests."),
      c("protobuf", "cache_misses", "Number of cache misses resulting from Protobuf requests."),
      c("protobuf", "connects", "Number of Protobuf connections made."),
      c("protobuf", "segments_in", "Number of Protobuf segments received."),
      c("protobuf", "segments_out", "Number of Protobuf segments sent."),
      c("protobuf", "forwarder_puts", "Number of puts forwarded by the protobuf put forwarder."),
      c("protobuf", "forwarder_bytes", "Bytes forwarded by the protobuf put forwarder."),
      c("protobuf", "forwarder_supercededs",
        "Number of puts forwarded by the protobuf put forwarder that were superceded at the "
        "destination."),
      c("protobuf", "forwarder_errors", "Number of errors of the protobuf put forwarder."),
      c("protobuf", "retriever_list_namespaces",
        "Number of namespace listings requested by the protobuf item retriever."),
      c("protobuf", "retriever_keys_since", "Number of key listings requested by the protobuf item retriever."),
      // The retriever registers its item count as retriever_items.
      c("protobuf", "retriever_items", "Number of items retrieved by the protobuf item retriever."),
      c("protobuf", "retriever_bytes", "Bytes retrieved by the protobuf item retriever."),
      c("protobuf", "retriever_supercededs",
        "Number of items the protobuf item retriever considered retrieving, but already had the "
        "same or newer item locally."),
      c("protobuf", "retriever_errors", "Number of errors of the protobuf item retriever."),
      f("protobuf", "requests", code_method,
        "Number of Protobuf requests made. Counts are separated by method and return code."),

      f("proxied", "requests", code_method,
        "Number of downstream HTTP requests that were proxied upstream. Counts are separated by "
        "method and return code."),

      c("requests", "intercepted",
        "Number of requests that would have gone to upstream Versa but were intercepted and "
        "served from cache instead."),

      c("tap", "successes",
        "Number of files that were successfully tapped. A tapped file was written to cache as a "
        "result of a request that had been proxied through the spedra."),
      c("tap", "failures",
        "Number of files that were tapped that resulted in failures. A tapped file would have "
        "been written to cache as a result of a request that had been proxied through the "
        "spedra."),

      c("upstream", "bytes_in", "Bytes received from systems upstream. e.g. downloads from Versa to be cached."),
      c("upstream", "bytes_out", "Bytes sent to systems upstream. e.g. uploads to Versa."),
      rx("upstream", "bytes_in_persec",
         "Bytes, per second, received from systems upstream. e.g. downloads from Versa to be "
         "cached. The rate is measured during a request. i.e. Server idle time is ignored."),
      r("upstream", "bytes_out_persec", "Bytes, per second, sent to systems upstream. e.g. uploads to Versa."),
      f("upstream", "out_requests", code_method,
        "Number of requests sent to systems upstream. Counts are separated by method and return "
        "code."),

      g("zdx", "last_zdx_metric_ts", "The timestamp of the last time business analytics metrics were sent to Orvane."),
      g("zdx", "bandwidth_saved_24h",
        "The amount of bandwidth we save comparing to not using spedra (versa only) in MiB over "
        "the last 24 hours."),
      g("zdx", "last_downstream_cached_bytes_value",
        "The last value of cached bytes down (used for the 24h calculation.)"),
      g("zdx", "time_saved_24h",
        "The amount of time we save comparing to not using spedra (versa only) over the last 24 "
        "hours."),
      g("zdx", "last_time_saved_value", "The last value of time saved (used for the 24h calculation.)"),
      g("zdx", "num_editors_24h",
        "The number of editors that have been connected to this spedra over the last 24 hours."),
      g("zdx", "versa_cache_hits_24h", "The number of Versa cache hits over the last 24 hours."),
      g("zdx", "last_versa_cache_hits_value", "The last value of Versa cache hits (used for the 24h calculation.)"),
      g("zdx", "versa_cache_misses_24h", "The number of Versa cache misses over the last 24 hours."),
      g("zdx", "last_versa_cache_misses_value", "The last value of Versa cache misses (used for the 24h calculation.)"),
      g("zdx", "pxmv2_cache_hits_24h", "The number of PXMv2 cache hits over the last 24 hours."),
      g("zdx", "last_pxmv2_cache_hits_value", "The last value of PXMv2 cache hits (used for the 24h calculation.)"),
      g("zdx", "pxmv2_cache_misses_24h", "The number of PXMv2 cache misses over the last 24 hours."),
      g("zdx", "last_pxmv2_cache_misses_value", "The last value of PXMv2 cache misses (used for the 24h calculation.)"),
  };
}

}  // namespace

const std::vector<Entry>& Entries() {
  static const std::vector<Entry>* const entries = new std::vector<Entry>(Build());
  return *entries;
}

const HelpTexts& HelpMap() {
  static const HelpTexts* const help = [] {
    auto* m = new HelpTexts();
    for (const Entry& e : Entries()) (*m)[e.component][e.name] = e.help;
    return m;
  }();
  return *help;
}

}  // namespace spedra::metrics
