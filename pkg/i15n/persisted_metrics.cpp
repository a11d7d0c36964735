/*
 * Saves throughput meters and a text scrape to one file and feeds them back through a Restorer.
 * Saving builds the whole content in a string and then replaces the file in one step. Loading
 * reads the file into memory and walks it in the order it was written: meter totals are added line
 * by line, then the exposition is parsed on a helper thread while the calling thread restores the
 * families, so the Restorer is used from the calling thread only. A bad meter line ends the load,
 * while a bad counter or gauge family is dropped alone.
 */
#include "pkg/i15n/persisted_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "pkg/i15n/text_format.h"
#include "pkg/mchan/chan.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "product.h"

namespace spedra::i15n {
namespace {

constexpr char kReadFailed[] = "could not read persisted metrics";
// The uploader writes at most 1 MiB of exposition plus one short line per
// meter; a larger file is damaged, and only this much of it is read (its
// cut end is then rejected like any other cut file).
constexpr size_t kMaxFileBytes = 16 << 20;

// Go's strconv.ParseUint(s, 10, 64) with its error texts.
merrors::Result<uint64_t> ParseUint(std::string_view s) {
  auto syntax = [&] { return merrors::Failf("strconv.ParseUint: parsing {}: invalid syntax", mtext::Quote(s)); };
  if (s.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    // Signs and blanks are refused too. A bad character wins over an overflow seen earlier, since
    // the range error is raised only after the loop.
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. For v = 1844674407370955161, d =
    // 5 still fits and d = 6 overflows; v may wrap afterwards, but the flag stays set.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return merrors::Failf("strconv.ParseUint: parsing {}: value out of range", mtext::Quote(s));
  return v;
}

// Neighbouring blanks give empty parts instead of being merged, so a meter line with an empty
// namespace, such as " disk read 10 20", still splits into five fields.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t blank = s.find(' ', pos);
    if (blank == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, blank - pos));
    pos = blank + 1;
  }
}

std::vector<std::string> LabelNames(const Sample& s) {
  std::vector<std::string> names;
  for (const LabelPair& l : s.labels) names.push_back(l.name);
  return names;
}

// Why this counter or gauge family cannot be restored as a whole, if so.
// Restoring it anyway would clash with a registration or make a counter go
// backwards; the family is dropped instead.
std::optional<std::string> FamilyProblem(Restorer& r, std::string_view component, std::string_view name,
                                         const MetricFamily& f) {
  // Nothing to restore, and the code below needs samples[0].
  if (f.samples.empty()) return std::nullopt;
  // Checked without label names, because RestoreFamily restores only gauge samples that have no
  // labels.
  if (f.type == MetricType::kGauge) {
    return r.Conflict(component, name, f.type, {});
  }
  // Compared as sets, so samples listing the same labels in another order still agree.
  std::set<std::string> first;
  for (const LabelPair& l : f.samples[0].labels) first.insert(l.name);
  for (const Sample& s : f.samples) {
    std::set<std::string> names;
    for (const LabelPair& l : s.labels) names.insert(l.name);
    if (names != first) return fmt::format("samples of {} have different label names", f.name);
    // One negative sample drops the whole family, before any of its samples has been added.
    if (s.value < 0) {
      return fmt::format("counter {} has the negative value {}", f.name, FormatValue(s.value));
    }
  }
  return r.Conflict(component, name, f.type, LabelNames(f.samples[0]));
}

void RestoreFamily(Restorer& r, const mlog::Logger& log, const std::string& ns, const MetricFamily& f) {
  std::string_view rest = f.name;
  // The length test comes first so that rest[ns.size()] is in range. The underscore test keeps a
  // longer namespace with the same beginning from matching.
  if (rest.size() <= ns.size() || rest.substr(0, ns.size()) != ns || rest[ns.size()] != '_') return;
  rest.remove_prefix(ns.size() + 1);
  // The component ends at the first underscore: with namespace "app", "app_http_requests_total"
  // gives component "http" and name "requests_total".
  size_t us = rest.find('_');
  if (us == std::string_view::npos) return;
  std::string component(rest.substr(0, us));
  std::string name(rest.substr(us + 1));
  // The "sys*" gauges describe the machine now, not a total to carry on.
  if (component.empty() || component == "sys" || name.empty()) return;

  mlog::Logger flog = log.With({mlog::String("metric_name", component + "_" + name),
                                mlog::String("metric_component", component), mlog::String("metric_name", name)});
  if (f.type == MetricType::kCounter || f.type == MetricType::kGauge) {
    // Must come before the loop, so that a family is refused before any of its samples changes a
    // metric.
    if (auto why = FamilyProblem(r, component, name, f)) {
      flog.Error("could not restore persisted metric", {mlog::String("error", *why)});
      r.ResetThroughputRates();
      return;
    }
  }
  for (const Sample& s : f.samples) {
    switch (f.type) {
      // Summaries and histograms are skipped without a message.
      case MetricType::kSummary:
      case MetricType::kHistogram:
        break;
      case MetricType::kGauge:
        // Only this sample is skipped; samples of the same family without labels are still set.
        if (!s.labels.empty()) {
          flog.Warn("unsure what to do with this metric",
                    {mlog::Raw("fam", FamilyJSON(f)), mlog::Raw("metric", SampleJSON(s))});
          break;
        }
        {
          auto g = r.RestoreGauge(component, name);
          g->Set(s.value);
          g->RollingRead();
        }
        break;
      case MetricType::kCounter:
        if (!s.labels.empty()) {
          Labels labels;
          for (const LabelPair& l : s.labels) labels[l.name] = l.value;
          // Saved totals are added, not set, so a counter that already stands at 2 and gets 40
          // goes on from 42.
          r.RestoreCounters(component, name, LabelNames(s))->Counter(labels)->Add(s.value);
        } else {
          auto c = r.RestoreCounter(component, name);
          c->Add(s.value);
          c->RollingRead();
        }
        break;
      default:
        // Reached for untyped families, once per sample.
        flog.Warn("unknown metric type", {mlog::Raw("data", FamilyJSON(f))});
    }
  }
  // Runs after dropped families as well, but not for names that returned early above.
  r.ResetThroughputRates();
}

// Reads a whole file; ENOENT gives nullopt without a message.
std::optional<std::string> ReadWhole(const std::string& path, const mlog::Logger& log) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      log.Error("could not open persisted metrics", {mlog::Err(merrors::Error::Os("open", path, errno))});
    }
    return std::nullopt;
  }
  std::string data;
  char buf[64 * 1024];
  while (data.size() < kMaxFileBytes) {
    // The request shrinks near the limit, so data never grows beyond kMaxFileBytes.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxFileBytes - data.size()));
    // A signal interrupted the read before it delivered anything; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log.Error(kReadFailed, {mlog::Err(merrors::Error::Os("read", path, errno))});
      ::close(fd);
      // What was read so far is discarded, so the caller sees either the data or nothing.
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The next line with its newline; nullopt at the end of the data.
std::optional<std::string_view> NextLine(std::string_view data, size_t& pos) {
  size_t nl = data.find('\n', pos);
  // A last piece without a newline is not returned and pos stays put: "a\nb" yields "a\n" and then
  // nullopt. This is how a file cut within a line shows up as an unexpected end.
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(pos, nl + 1 - pos);
  pos = nl + 1;
  return line;
}

}  // namespace

std::string PersistedMetricsFileName() { return std::string(ProductSlug) + ".metrics"; }

void LoadPersistedValues(Restorer& r, const mlog::Logger& logger, const std::string& ns, const std::string& path) {
  if (path.empty()) return;
  mlog::Logger log = logger.With({mlog::String("component", "instrumentation"), mlog::String("path", path)});
  std::optional<std::string> file = ReadWhole(path, log);
  if (!file) return;
  std::string_view data = *file;
  size_t pos = 0;

  auto first = NextLine(data, pos);
  if (!first) {
    log.Error(kReadFailed, {mlog::Err(merrors::Error(merrors::ErrEOF))});
    return;
  }
  // The newline is part of the comparison, so extra text after the header is refused as well.
  if (*first != kPersistedHeader) {
    log.Error(kReadFailed, {mlog::String("actual line", *first), mlog::String("expected line", kPersistedHeader),
                            mlog::String("error", "first line was invalid")});
    return;
  }

  while (true) {
    auto line = NextLine(data, pos);
    if (!line) {
      log.Error(kReadFailed, {mlog::Err(merrors::Error(merrors::ErrEOF))});
      return;
    }
    // The empty line ends the meter section; reaching the end of the data without it is an error.
    if (*line == "\n") break;
    std::vector<std::string_view> parts = SplitBlanks(line->substr(0, line->size() - 1));
    if (parts.size() != 5) {
      log.Error(kReadFailed, {mlog::String("error", "weird persisted throughput line " + mtext::Quote(*line))});
      return;
    }
    auto count = ParseUint(parts[3]);
    if (!count) {
      log.Error(kReadFailed, {mlog::String("parts[3]", parts[3]), mlog::Err(count.error())});
      return;
    }
    auto nanoseconds = ParseUint(parts[4]);
    if (!nanoseconds) {
      log.Error(kReadFailed, {mlog::String("parts[4]", parts[4]), mlog::Err(nanoseconds.error())});
      return;
    }
    // Takes effect at once: if a later line is bad, the meters before it stay restored, while the
    // rest of the file, exposition included, is skipped.
    r.RestoreThroughput(parts[1], parts[2])->Add(*count, *nanoseconds);
  }

  // The exposition is parsed whole on a thread of its own and handed over
  // family by family; a text that does not parse restores nothing.
  mchan::Chan<MetricFamily> families(1024);
  // The thread gets its own copy of the text but refers to families and log on this stack, so it
  // must be joined before the function returns.
  auto parser = msync::StartThread([&families, &log, text = std::string(data.substr(pos))] {
    auto parsed = ParseText(text);
    if (!parsed) {
      log.Error(kReadFailed, {mlog::Err(parsed.error())});
    } else {
      for (MetricFamily& f : *parsed) families.Send(std::move(f));
    }
    // Closing on the failure path too is what ends the Recv loop below; without it the loop would
    // wait for a family that never comes.
    families.Close();
  });
  if (!parser) {
    // Without a thread of its own the same work runs here, parse first.
    auto parsed = ParseText(std::string(data.substr(pos)));
    if (!parsed) {
      log.Error(kReadFailed, {mlog::Err(parsed.error())});
      return;
    }
    for (MetricFamily& f : *parsed) RestoreFamily(r, log, ns, f);
    return;
  }
  while (auto f = families.Recv()) RestoreFamily(r, log, ns, *f);
  parser->join();
}

merrors::Status PersistMetrics(I15N& i15n, const std::string& runtime_dir, const mlog::Logger& logger) {
  Scrape scrape = ScrapeMetrics(*i15n.MetricsHTTPHandler());
  // Returns before any file is touched, so the previous file stays as it was.
  if (scrape.status < 200 || scrape.status > 299) {
    return merrors::Failf("metrics scrape answered status {}", scrape.status);
  }
  std::string_view body = scrape.body;
  // Cuts by bytes, wherever that falls in a line: a body of 1048600 bytes loses its last 24.
  if (body.size() > kMaxPersistedExposition) body = body.substr(0, kMaxPersistedExposition);
  return WritePersistedMetrics(runtime_dir, i15n.Namespace(), i15n.Throughputs(), body, logger);
}

merrors::Status WritePersistedMetrics(const std::string& runtime_dir, std::string_view ns,
                                      const std::vector<std::shared_ptr<Throughput>>& meters,
                                      std::string_view exposition, const mlog::Logger& logger) {
  std::string text(kPersistedHeader);
  for (const auto& m : meters) {
    // Bytes and nanoseconds come from one reading, so the two numbers on a line belong together.
    ThroughputReading r = m->Read();
    text += fmt::format("{} {} {} {} {}\n", ns, m->Component(), m->Name(), r.count, r.nanoseconds);
  }
  // Needed even when there are no meters, since the loader looks for this line before the
  // exposition.
  text += '\n';
  text.append(exposition);

  // The temporary file is on stable storage before it replaces the
  // previous one, so a crash never leaves an empty file under the real name.
  const std::string final_path = runtime_dir + "/" + PersistedMetricsFileName();
  // Turns a failed step into a warning and an error for the caller. The directory sync is the
  // exception: the rename has already happened by then, so the save counts as done.
  auto warn = [&](const mfs::SaveError& e) -> merrors::Status {
    std::string_view step;
    switch (e.step) {
      case mfs::Step::kCreateTemp:
        step = "create temporary";
        break;
      case mfs::Step::kWrite:
        step = "write temporary";
        break;
      case mfs::Step::kClose:
        step = "close temporary";
        break;
      case mfs::Step::kRename:
        step = "rename temporary";
        break;
      case mfs::Step::kSyncDir:
        return {};  // the new file is in place
    }
    logger.Warn(fmt::format("could not {} metrics file", step), {mlog::Err(e.error)});
    return merrors::Fail(e.error);
  };
  // Mode 0600 lets only the file's owner read or write it.
  auto file = mfs::AtomicFile::Create(final_path, 0600, ".metrics.");
  if (!file) return warn(file.error());
  if (auto w = file->Write(text); !w) return warn(w.error());
  if (auto c = file->Commit(); !c) return warn(c.error());
  return {};
}

}  // namespace spedra::i15n
