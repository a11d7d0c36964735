// The choice and binding of the listening ports.
#include <charconv>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "pkg/mnet/multi_listener.h"

namespace spedra::agent {

namespace {

// The time the local address towards the product service may take.
constexpr mtime::Duration kOurIPTimeout{1'000'000'000};

// Turns the ports into text for the debug lines of initPorts, since the log field takes strings.
std::vector<std::string> PortTexts(const std::vector<int64_t>& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (int64_t p : ports) out.push_back(std::to_string(p));
  return out;
}

// Gives the ports in the order bindList tries them. A configured or last-used 0 means unset and is
// left out, while the 0 at the end asks the system for any free port. Duplicates stay: (0, 8080,
// 80, 8080) gives 8080, 80, 8080, 0.
std::vector<int64_t> PortList(int64_t configured, int64_t last_used, int64_t first, int64_t second) {
  std::vector<int64_t> ports;
  if (configured != 0) ports.push_back(configured);
  if (last_used != 0) ports.push_back(last_used);
  ports.push_back(first);
  ports.push_back(second);
  ports.push_back(0);
  return ports;
}

}  // namespace

// Builds the port lists, binds them through bindList and writes the outcome back into the
// configuration. It fails when neither list yields a listener, so one of the two may fail while
// the other keeps the agent going.
merrors::Status StandardAgent::initPorts(const ListenFunc& listen, const OurIPFunc& our_ip) {
  config::Config& c = *cfg_;
  const bool tls = c.HasCertificate();
  // A last-used port of the other scheme would pin the agent to it.
  if (tls) {
    // With a certificate the plain ports are forgotten; another last-used port, say 50123, stays
    // and is tried before the defaults.
    if (c.LastUsedHTTPPort == 80 || c.LastUsedHTTPPort == 8080) c.LastUsedHTTPPort = 0;
    if (c.LastUsedProtobufPort == 10080 || c.LastUsedProtobufPort == 18080) c.LastUsedProtobufPort = 0;
  } else {
    if (c.LastUsedHTTPPort == 443 || c.LastUsedHTTPPort == 8443) c.LastUsedHTTPPort = 0;
    if (c.LastUsedProtobufPort == 10443 || c.LastUsedProtobufPort == 18443) c.LastUsedProtobufPort = 0;
  }
  const std::vector<int64_t> http_ports =
      tls ? PortList(c.HTTPPort, c.LastUsedHTTPPort, 443, 8443) : PortList(c.HTTPPort, c.LastUsedHTTPPort, 80, 8080);
  logger_.Debug("http ports to try", {mlog::Strings("ports", PortTexts(http_ports))});
  std::vector<int64_t> pb_ports;
  if (c.PXMV2Enabled) {
    pb_ports = tls ? PortList(c.ProtobufPort, c.LastUsedProtobufPort, 10443, 18443)
                   : PortList(c.ProtobufPort, c.LastUsedProtobufPort, 10080, 18080);
    logger_.Debug("protobuf ports to try", {mlog::Strings("ports", PortTexts(pb_ports))});
  }

  // bindList merges into whatever listener_ holds, so a second call has to start from nothing.
  listener_.reset();
  listenerPorts_.clear();
  bindList(listen, "http", "HTTPPort", http_ports, c.HTTPPort, c.LastUsedHTTPPort);
  // The list is empty just when PXMV2Enabled is off, because PortList returns at least three
  // ports.
  if (!pb_ports.empty()) bindList(listen, "protobuf", "ProtobufPort", pb_ports, c.ProtobufPort, c.LastUsedProtobufPort);
  if (!listener_) return merrors::Failf("UNABLE TO LISTEN ON ANY PORT; EXITING");

  c.LastUsedIP = c.IP;
  if (c.LastUsedIP.empty()) {
    auto ip = our_ip(c.ZOQServiceURL, kOurIPTimeout);
    // Loopback stands in when the lookup fails or finds an empty address, so LastUsedIP is not
    // left empty.
    c.LastUsedIP = ip && !ip->empty() ? *ip : "127.0.0.1";
  }
  return {};
}

// Binds the first port of the list that works and adds it to listener_. `last_used` refers to a
// configuration field and changes only on success.
void StandardAgent::bindList(const ListenFunc& listen, std::string_view name, std::string_view setting,
                             const std::vector<int64_t>& ports, int64_t configured, int64_t& last_used) {
  merrors::ErrSlice errs;
  bool bound = false;
  for (int64_t port : ports) {
    const std::string address = fmt::format("{}:{}", cfg_->IP, port);
    auto l = listen(address);
    if (!l) {
      errs.Add(merrors::Error::WithCause(fmt::format("error listening on tcp {}: {}", address, l.error().Message()),
                                         l.error()));
      continue;
    }
    mnet::ListenerPtr fresh = *l;
    auto addr = fresh->Addr();
    if (!addr) {
      // Without an address the real port is unknown, so the listener is given up and the next port
      // tried.
      errs.Add(merrors::Errorf("error parsing host:port while listening on tcp {}: missing address", address));
      (void)fresh->Close();
      continue;
    }
    // Asked for port 0, the listener has some other number; this is the one to record.
    const int64_t actual = addr->port;
    if (!listener_) {
      listener_ = fresh;
    } else {
      auto merged = mnet::NewMultiListener(logger_, {listener_, fresh});
      if (!merged) {
        // Both listeners were closed by the failed merge; nothing is bound.
        errs.Add(merged.error());
        listener_.reset();
        listenerPorts_.clear();
        continue;
      }
      listener_ = *merged;
    }
    listenerPorts_.push_back(actual);
    last_used = actual;
    bound = true;
    break;
  }
  if (!listener_ && !errs.Empty()) {
    logger_.Error(fmt::format("could not establish {} listener", name), {mlog::Err(errs)});
    return;
  }
  // True for an empty list alone: a pass through the loop either binds or adds an error.
  if (!bound && errs.Empty()) return;
  if (configured != 0) {
    bool in_use = false;
    // listenerPorts_ spans both lists. If 9000 is configured but busy and 80 is bound instead,
    // 9000 is missing here and the error is logged, yet the agent carries on with 80.
    for (int64_t p : listenerPorts_) in_use = in_use || p == configured;
    if (!in_use) {
      logger_.Error(fmt::format("could not listen on configured {}", setting),
                    {mlog::Int(setting, configured), mlog::Err(errs)});
    }
  }
}

}  // namespace spedra::agent
