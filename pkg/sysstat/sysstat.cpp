/*
 * Turns /proc text and the answers of statvfs and getifaddrs into typed figures. Text from /proc
 * goes through Read, is cut into views by Lines and Fields, and is then parsed into numbers; the
 * views point into the text that Read returned, so that string must outlive them. The two
 * percentages sample cumulative counters before and after the Source's sleep and divide the
 * differences. Apart from the tick rate nothing is cached, so a later call sees the files as they
 * are then.
 */
#include "pkg/sysstat/sysstat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace spedra::sysstat {
namespace {

// Splits on runs of blanks and tabs, so padding yields no empty fields: "  a \t b" gives "a" and
// "b". A blank line gives an empty vector, which callers check before they use f[0].
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    // A last line without a newline still counts, and a final newline adds no empty line after it.
    // Empty lines in between are kept: "a\n\nb" gives "a", "" and "b".
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// Accepts decimal digits only, with no sign or blanks, and leaves `out` untouched on failure.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while a 6 is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool ParseDouble(std::string_view s, double& out) {
  // strtod needs a terminating null, which a view into a longer text does not have.
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the copy, so "0.5x" fails. errno, cleared above, reports
  // values out of range.
  return !text.empty() && end == text.c_str() + text.size() && errno == 0;
}

merrors::Error Malformed(const std::string& path, std::string_view what) {
  return merrors::Errorf("{}: {}", path, what);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// busy and total of the times, as "top" counts them: guest time is already
// part of user and nice time.
std::pair<double, double> BusyAndTotal(const TimesStat& t) {
  const double total = t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
  // Waiting for I/O counts as idle. With User 200, System 150, Idle 900, Iowait 150 and the rest 0
  // this gives 350 busy of 1400.
  return {total - t.Idle - t.Iowait, total};
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

}  // namespace

long ClockTicks() {
  // A function-local static is initialized once, even with several threads calling. The fallback
  // of 100 keeps the value positive, because callers divide by it.
  static const long ticks = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

// Fills in functions left empty, since calling an empty std::function throws. The lister is empty
// in a default Source, so this is where it becomes the getifaddrs one.
Stats::Stats(Source source) : source_(std::move(source)) {
  if (!source_.now) source_.now = std::chrono::steady_clock::now;
  if (!source_.sleep) source_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!source_.interface_addresses) source_.interface_addresses = SystemInterfaceAddresses;
}

merrors::Result<std::string> Stats::Read(const std::string& relative) const {
  const std::string path = source_.proc_root + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) return merrors::Fail(merrors::Error::Os("open", path, errno != 0 ? errno : ENOENT));
  std::ostringstream ss;
  // Copies to the end of the stream instead of asking for the size first, as /proc files commonly
  // report a size of 0. An empty file gives an empty string, which the callers' own checks have to
  // handle.
  ss << in.rdbuf();
  if (in.bad()) return merrors::Fail(merrors::Error::Os("read", path, errno != 0 ? errno : EIO));
  return ss.str();
}

merrors::Result<TimesStat> Stats::CPUTimes() const {
  auto text = Read("stat");
  if (!text) return merrors::Fail(text.error());
  for (std::string_view line : Lines(*text)) {
    auto f = Fields(line);
    // An exact match picks the line that sums all CPUs and passes over "cpu0", "cpu1" and so on.
    if (f.empty() || f[0] != "cpu") continue;
    double v[10] = {};
    // Older kernels have fewer columns; the missing ones count as 0.
    if (f.size() < 5) return merrors::Fail(Malformed(source_.proc_root + "/stat", "short cpu line"));
    // f[0] is the label, so column i goes to v[i - 1]. The limit of 10 keeps later columns from
    // writing past the array.
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      uint64_t ticks;
      if (!ParseUint(f[i], ticks)) return merrors::Fail(Malformed(source_.proc_root + "/stat", "bad cpu field"));
      v[i - 1] = static_cast<double>(ticks) / static_cast<double>(ClockTicks());
    }
    TimesStat t;
    // The kernel's order is user, nice, system, idle, which differs from the order of the struct's
    // members.
    t.User = v[0];
    t.Nice = v[1];
    t.System = v[2];
    t.Idle = v[3];
    t.Iowait = v[4];
    t.Irq = v[5];
    t.Softirq = v[6];
    t.Steal = v[7];
    t.Guest = v[8];
    t.GuestNice = v[9];
    return t;
  }
  return merrors::Fail(Malformed(source_.proc_root + "/stat", "no cpu line"));
}

merrors::Result<double> Stats::CPUPercent(mtime::Duration interval) const {
  auto first = CPUTimes();
  if (!first) return merrors::Fail(first.error());
  // Blocks the caller for the whole interval between the two samples.
  source_.sleep(interval.Chrono());
  auto second = CPUTimes();
  if (!second) return merrors::Fail(second.error());
  auto [busy1, total1] = BusyAndTotal(*first);
  auto [busy2, total2] = BusyAndTotal(*second);
  // This check comes first so that unchanged counters give 0 and never reach the division. Busy
  // time that went backwards also gives 0.
  if (busy2 <= busy1) return 0.0;
  // Busy time rose but the total did not, which happens when idle or I/O wait time fell by as
  // much. Returning here keeps the divisor below positive.
  if (total2 <= total1) return 100.0;
  double pct = (busy2 - busy1) / (total2 - total1) * 100;
  // A smaller fall in idle time can still make the busy difference exceed the total one, hence the
  // cap.
  return pct > 100 ? 100.0 : pct;
}

merrors::Result<int> Stats::LogicalCPUCount() const {
  int count = 0;
  // A cpuinfo that cannot be read is no error here, only a reason to try stat.
  if (auto info = Read("cpuinfo")) {
    for (std::string_view line : Lines(*info)) {
      auto f = Fields(line);
      if (!f.empty() && f[0] == "processor") ++count;
    }
  }
  if (count > 0) return count;
  // Some kernels list no "processor" lines (or no cpuinfo at all): count
  // the per-CPU lines of stat instead.
  auto stat = Read("stat");
  if (!stat) return merrors::Fail(stat.error());
  for (std::string_view line : Lines(*stat)) {
    // The digit after "cpu" leaves out the summary line, which would otherwise add one to the
    // count.
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++count;
  }
  if (count == 0) return merrors::Fail(Malformed(source_.proc_root + "/stat", "no per-cpu lines"));
  return count;
}

merrors::Status Stats::ProcessExists(int pid) const {
  const std::string path = source_.proc_root + "/" + std::to_string(pid);
  // Looks only for the process's directory under the proc root; whatever makes access fail, the
  // message is the same.
  if (access(path.c_str(), F_OK) != 0) return merrors::Fail(merrors::Error("process does not exist"));
  return {};
}

merrors::Result<double> Stats::ProcessCPUSeconds(int pid) const {
  const std::string relative = std::to_string(pid) + "/stat";
  auto text = Read(relative);
  if (!text) return merrors::Fail(text.error());
  // The command name is in parentheses and may hold blanks and
  // parentheses itself: the fields start after the last ")".
  size_t close = text->rfind(')');
  if (close == std::string::npos) return merrors::Fail(Malformed(source_.proc_root + "/" + relative, "no command"));
  auto f = Fields(std::string_view(*text).substr(close + 1));
  // f[0] is the state (field 3); utime and stime are fields 14 and 15.
  uint64_t utime, stime;
  // Field n of the file is f[n - 3], so utime is f[11], stime is f[12] and at least 13 fields are
  // needed. The times of waited-for children are in later fields and are not counted.
  if (f.size() < 13 || !ParseUint(f[11], utime) || !ParseUint(f[12], stime)) {
    return merrors::Fail(Malformed(source_.proc_root + "/" + relative, "bad cpu time fields"));
  }
  return static_cast<double>(utime + stime) / static_cast<double>(ClockTicks());
}

merrors::Result<double> Stats::ProcessCPUPercent(int pid, mtime::Duration interval) const {
  auto first = ProcessCPUSeconds(pid);
  if (!first) return first;
  const auto start = source_.now();
  source_.sleep(interval.Chrono());
  // A process that ended during the wait makes this read fail, and the caller gets that error
  // instead of a percentage.
  auto second = ProcessCPUSeconds(pid);
  if (!second) return second;
  // Divides by the time that really passed, as a sleep may run longer than asked.
  const double wall = Seconds(source_.now() - start);
  if (wall <= 0) return 0.0;
  const double pct = (*second - *first) / wall * 100;
  // There is no upper cap, because a process with several threads can use more than one CPU: 2 CPU
  // seconds in 1 second is 200. A negative difference, possible if the pid was reused, becomes 0.
  return pct < 0 ? 0.0 : pct;
}

merrors::Result<VirtualMemoryStat> Stats::VirtualMemory() const {
  auto text = Read("meminfo");
  if (!text) return merrors::Fail(text.error());
  // Despite its name the map holds bytes once a "kB" value is scaled. std::less<> allows lookups
  // by string_view without building a string.
  std::map<std::string, uint64_t, std::less<>> kb;
  for (std::string_view line : Lines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    uint64_t v;
    if (f.empty() || !ParseUint(f[0], v)) continue;
    // Values are in kibibytes when they carry a unit.
    const bool in_kb = f.size() > 1 && f[1] == "kB";
    kb[std::string(line.substr(0, colon))] = in_kb ? v * 1024 : v;
  }
  auto get = [&](std::string_view key) -> std::optional<uint64_t> {
    auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second;
  };
  auto total = get("MemTotal");
  auto free = get("MemFree");
  // Only these two entries are required; the others have a fallback.
  if (!total || !free) return merrors::Fail(Malformed(source_.proc_root + "/meminfo", "no MemTotal or MemFree"));
  const uint64_t buffers = get("Buffers").value_or(0);
  // Reclaimable kernel slab memory is counted with the page cache.
  const uint64_t cached = get("Cached").value_or(0) + get("SReclaimable").value_or(0);
  VirtualMemoryStat m;
  m.Total = *total;
  m.Free = *free;
  // Kernels before 3.14 lack MemAvailable; free memory and the page cache
  // are the closest estimate then.
  m.Available = get("MemAvailable").value_or(*free + buffers + cached);
  const uint64_t unused = *free + buffers + cached;
  // Unsigned subtraction would wrap to a huge number if the parts added up to more than the total.
  m.Used = m.Total > unused ? m.Total - unused : 0;
  return m;
}

merrors::Result<AvgStat> Stats::LoadAvg() const {
  auto text = Read("loadavg");
  if (!text) return merrors::Fail(text.error());
  // An empty file has no first line to index; the empty view then yields no fields and fails the
  // check below.
  auto f = Fields(Lines(*text).empty() ? std::string_view() : Lines(*text)[0]);
  AvgStat a;
  if (f.size() < 3 || !ParseDouble(f[0], a.Load1) || !ParseDouble(f[1], a.Load5) || !ParseDouble(f[2], a.Load15)) {
    return merrors::Fail(Malformed(source_.proc_root + "/loadavg", "bad load averages"));
  }
  return a;
}

merrors::Result<std::vector<IOCountersStat>> Stats::NetIOCounters() const {
  auto text = Read("net/dev");
  if (!text) return merrors::Fail(text.error());
  std::vector<IOCountersStat> out;
  auto lines = Lines(*text);
  // Two header lines, then "name: 16 counters".
  for (size_t i = 2; i < lines.size(); ++i) {
    // The last colon ends the name, since a name such as "eth0:1" may hold one itself while the
    // counters do not.
    size_t colon = lines[i].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = lines[i].substr(0, colon);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    auto f = Fields(lines[i].substr(colon + 1));
    uint64_t v[16];
    bool ok = !name.empty() && f.size() >= 16;
    // Stops at the first bad counter, and one bad line fails the whole call, so no partial list is
    // returned.
    for (size_t k = 0; ok && k < 16; ++k) ok = ParseUint(f[k], v[k]);
    if (!ok) return merrors::Fail(Malformed(source_.proc_root + "/net/dev", "bad interface line"));
    IOCountersStat c;
    c.Name = std::string(name);
    // The first eight counters are for receiving and the next eight for sending, so the sent
    // figures start at v[8].
    c.BytesRecv = v[0];
    c.PacketsRecv = v[1];
    c.Errin = v[2];
    c.Dropin = v[3];
    c.BytesSent = v[8];
    c.PacketsSent = v[9];
    c.Errout = v[10];
    c.Dropout = v[11];
    out.push_back(std::move(c));
  }
  return out;
}

merrors::Result<std::vector<std::string>> Stats::InterfaceAddresses(const std::string& name) const {
  return source_.interface_addresses(name);
}

// The qualified name is needed: a plain DiskUsage here would find this method and recurse forever.
merrors::Result<UsageStat> Stats::DiskUsage(const std::string& path) const { return sysstat::DiskUsage(path); }

merrors::Result<UsageStat> DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return merrors::Fail(merrors::Error::Os("statvfs", path, errno));
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  UsageStat u;
  u.Total = static_cast<uint64_t>(st.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for privileged users but f_bfree, used below, includes
  // them, so Used and Free may add up to less than Total.
  u.Free = static_cast<uint64_t>(st.f_bavail) * unit;
  u.Used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
  u.InodesTotal = st.f_files;
  u.InodesFree = st.f_ffree;
  u.InodesUsed = st.f_files >= st.f_ffree ? st.f_files - st.f_ffree : 0;
  return u;
}

merrors::Result<std::vector<std::string>> SystemInterfaceAddresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return merrors::Fail(merrors::Error::Os("getifaddrs", "", errno));
  // Frees the list on every return below.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  bool found = false;
  std::vector<std::string> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The list has one entry per address, so the same name can come up several times.
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    // Set before the address is looked at, so an interface that exists without IP addresses gives
    // an empty list, not an error.
    found = true;
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // Other families, such as link-layer entries, have no IP address to print.
      continue;
    }
    out.push_back(fmt::format("{}/{}", text, PrefixLength(a->ifa_netmask)));
  }
  if (!found) return merrors::Failf("route ip+net: no such network interface");
  return out;
}

}  // namespace spedra::sysstat
