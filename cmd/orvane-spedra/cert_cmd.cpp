// `tool cert`: choose or generate the agent's TLS certificate.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "internal/config/config.h"
#include "internal/config/file_update.h"
#include "pkg/mcert/selfsigned.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::orvane_spedra {

namespace {

struct CertCLI : mcli::Command {
  PersistOptions persist;
};

CertCLI certCLI;

// Asks the system resolver for the name, with either address family accepted. Every resolver
// failure, a temporary one included, counts as unresolvable, and CertFunc then keeps the
// configured name.
bool Resolvable(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  const bool any = res != nullptr;
  ::freeaddrinfo(res);
  return any;
}

// A path given relative to the persist directory, made absolute.
std::string AbsoluteUnderPersist(const std::string& persist, const std::string& path) {
  // An absolute path is returned as given. With persist "/var/p", "c.pem" becomes "/var/p/c.pem";
  // with persist "." the joined path is still relative, so the working directory is put in front.
  if (!path.empty() && path[0] == '/') return path;
  std::string joined = mfilepath::Join({persist, path});
  if (mfilepath::IsAbs(joined)) return joined;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) errexit(merrors::Error::Os("getwd", "", errno));
  return mfilepath::Join({cwd, joined});
}

int CertFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 4) return 1;
  const std::string& persist = certCLI.persist.Persist;
  auto loaded = config::GetConfig(persist);
  if (!loaded) errexit(loaded.error());
  // Changes to cfg stay in memory; the file is changed only by the UpdateFile call at the end.
  config::Config& cfg = **loaded;
  const bool resolvable = Resolvable(cmd.Args[1]);
  if (resolvable) {
    cfg.AgentHostName = cmd.Args[1];
  } else {
    std::cerr << "Warning: Ignoring unresolvable hostname: " << cmd.Args[1] << "\n" << std::flush;
  }
  cfg.CertPEM = AbsoluteUnderPersist(persist, cmd.Args[2]);
  cfg.KeyPEM = AbsoluteUnderPersist(persist, cmd.Args[3]);
  cfg.LastUsedHTTPPort = 0;  // the agent chooses its HTTP port afresh
  if (cmd.Args[0] == "gen") {
    // After the warning about an unresolvable name, this is the host name already configured, not
    // the argument.
    auto pair = mcert::GenerateSelfSigned(cfg.AgentHostName);
    if (!pair) errexit(pair.error());
    // Both files are written before the configuration is saved, so a failed write exits while the
    // file still names the earlier pair. The key gets mode 0600, for its owner alone.
    errexit(mfs::WriteFile(cfg.KeyPEM, pair->private_key, 0600));
    errexit(mfs::WriteFile(cfg.CertPEM, pair->certificate, 0644));
  } else if (cmd.Args[0] != "use") {
    // Leaving here, before UpdateFile, keeps the configuration file unchanged for an unknown word.
    std::cerr << "Unknown cert subcommand " << mtext::Quote(cmd.Args[0]) << "\n" << std::flush;
    return 1;
  }
  // The four fields go onto the file as it is now.
  auto saved = config::UpdateFile(cfg, [&cfg, resolvable](config::Config& file) {
    // Copied only when the argument resolved; otherwise the name the file holds now stays, even if
    // it changed since the load above.
    if (resolvable) file.AgentHostName = cfg.AgentHostName;
    file.CertPEM = cfg.CertPEM;
    file.KeyPEM = cfg.KeyPEM;
    file.LastUsedHTTPPort = 0;
    return merrors::Status();
  });
  if (!saved) errexit(saved.error());
  return 0;
}

}  // namespace

void RegisterCertCommand(const Groups& g) {
  g.tool->AddSubcommand("cert", &certCLI);
  certCLI.QuickHelp = "TLS certificate commands.";
  certCLI.Help = "\n{{.Command}} { gen | use } <hostname> <cert.pem> <key.pem>\n\nGenerate or use a TLS certificate.\n";
  certCLI.persist.Register(certCLI);
  certCLI.Func = CertFunc;
}

}  // namespace spedra::orvane_spedra
