#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>

#include "internal/config/codec.h"
#include "internal/config/config.h"
#include "internal/config/fields.h"
#include "internal/config/support_zip.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mfs/read_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"
#include "product.h"

namespace spedra::config {

namespace {

using merrors::Error;

std::string SlugFile(std::string_view suffix) { return std::string(ProductSlug) + std::string(suffix); }

// strconv's error texts.
Error NumError(std::string_view func, std::string_view value, std::string_view reason) {
  return Error(fmt::format("strconv.{}: parsing {}: {}", func, mtext::Quote(value), reason));
}

merrors::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return merrors::Fail(NumError("ParseBool", s, "invalid syntax"));
}

merrors::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return merrors::Fail(NumError("ParseInt", s, "invalid syntax"));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return merrors::Fail(NumError("ParseInt", s, "invalid syntax"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return merrors::Fail(NumError("ParseInt", s, "value out of range"));
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// One PEM block with 64-character lines, as Go's pem.Encode writes it.
std::string PEMBlock(std::string_view type, std::string_view der) {
  std::string b64 = mbase64::StdEncode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

merrors::Result<std::shared_ptr<X509>> ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return merrors::Fail(Error("x509: malformed certificate: " + OpenSSLReason()));
  std::shared_ptr<X509> cert(x, X509_free);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return merrors::Fail(Error("x509: trailing data"));
  }
  return cert;
}

merrors::Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKeyDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) {
    ERR_clear_error();
    return merrors::Fail(Error("tls: failed to parse private key"));
  }
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

struct PEMData {
  std::string type;
  std::string der;
};

// Every PEM block of a text, in order; text between blocks is skipped.
std::vector<PEMData> ParsePEMBlocks(std::string_view text) {
  std::vector<PEMData> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return blocks;
}

bool KeyMatches(const std::shared_ptr<X509>& leaf, const std::shared_ptr<EVP_PKEY>& key) {
  bool ok = X509_check_private_key(leaf.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Go's tls.X509KeyPair over two PEM texts.
merrors::Result<TLSCertificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  TLSCertificate out;
  std::vector<std::string> skipped;
  for (const auto& b : ParsePEMBlocks(cert_pem)) {
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    auto cert = ParseCertificateDER(b.der);
    if (!cert) return merrors::Fail(cert.error());
    out.chain.push_back(*cert);
  }
  if (out.chain.empty()) {
    if (skipped.empty()) return merrors::Failf("tls: failed to find any PEM data in certificate input");
    return merrors::Failf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: [{}]",
        fmt::join(skipped, " "));
  }
  std::optional<PEMData> key_block;
  skipped.clear();
  for (auto& b : ParsePEMBlocks(key_pem)) {
    if (b.type == "PRIVATE KEY" ||
        (b.type.size() > 12 && b.type.compare(b.type.size() - 12, 12, " PRIVATE KEY") == 0)) {
      key_block = std::move(b);
      break;
    }
    skipped.push_back(b.type);
  }
  if (!key_block) {
    if (skipped.empty()) return merrors::Failf("tls: failed to find any PEM data in key input");
    return merrors::Failf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: [{}]",
        fmt::join(skipped, " "));
  }
  auto key = ParsePrivateKeyDER(key_block->der);
  if (!key) return merrors::Fail(key.error());
  if (!KeyMatches(out.chain.front(), *key)) {
    return merrors::Failf("tls: private key does not match public key");
  }
  out.private_key = *key;
  return out;
}

// The last `limit` bytes of a file (all of a shorter one) and its
// modification time; a missing file gives nothing, dated `missing_time`.
merrors::Result<ZipEntry> Tail(std::string name, const std::string& path, off_t limit, std::time_t missing_time) {
  ZipEntry entry{std::move(name), {}, missing_time};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return entry;
    return merrors::Fail(Error::Os("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) entry.mtime = st.st_mtime;
  (void)::lseek(fd, -limit, SEEK_END);  // a shorter file stays at the start
  auto out = mfs::ReadAll(fd, path);
  ::close(fd);
  if (!out) return merrors::Fail(out.error());
  entry.data = std::move(*out);
  return entry;
}

}  // namespace

// The tail kept of each log and metrics file in the support report.
inline constexpr off_t kSupportTailBytes = 10 * 1024 * 1024;

ConfigPtr Config::Redacted() const {
  ConfigPtr c = Clone();
  for (const auto& d : Fields()) {
    if (!d.redacted) continue;
    std::string& s = (*c).*std::get<std::string Config::*>(d.member);
    if (!s.empty()) s = std::string(kRedactedText);
  }
  c->HTTPProxy = RedactProxyURL(c->HTTPProxy);
  c->HTTPSProxy = RedactProxyURL(c->HTTPSProxy);
  return c;
}

bool Config::HasCertificate() const { return (!CertPEM.empty() && CertPEM != kPlainHTTPOkay) || !KeyPEM.empty(); }

merrors::Result<std::optional<TLSCertificate>> Config::Certificate() const {
  if (CertPEM == kPlainHTTPOkay) return std::optional<TLSCertificate>();
  if (CertPEM.empty() && KeyPEM.empty()) return std::optional<TLSCertificate>();
  if (KeyPEM.empty()) return merrors::Failf("CertPEM set but KeyPEM not set");
  if (CertPEM.empty()) return merrors::Failf("KeyPEM set but CertPEM not set");
  auto load = [this]() -> merrors::Result<TLSCertificate> {
    auto cert = mfs::ReadFile(JoinPath(CertPEM));
    if (!cert) return merrors::Fail(cert.error());
    auto key = mfs::ReadFile(JoinPath(KeyPEM));
    if (!key) return merrors::Fail(key.error());
    return X509KeyPair(*cert, *key);
  };
  auto pair = load();
  if (!pair) {
    return merrors::Fail(Error::WithCause(
        fmt::format("could not load key pair specified in {}, CertPEM: {}, KeyPEM: {}: {}", mtext::Quote(path_),
                    mtext::Quote(CertPEM), mtext::Quote(KeyPEM), pair.error().Message()),
        pair.error()));
  }
  return std::optional<TLSCertificate>(std::move(*pair));
}

merrors::Status Config::SaveBase64Certificate(const std::vector<std::string>& chain, std::string_view key) {
  if (chain.empty() || key.empty()) return merrors::Failf("certificate or certKey is empty");
  // Everything is decoded and checked before any file is touched, so a bad
  // hand-out never replaces a working pair.
  std::string cert_pem;
  std::shared_ptr<X509> leaf;
  for (size_t i = 0; i < chain.size(); ++i) {
    auto der = mbase64::StdDecode(chain[i]);
    if (!der) return merrors::Fail(der.error());
    auto cert = ParseCertificateDER(*der);
    if (!cert) {
      return merrors::Fail(cert.error().Wrap(fmt::format("certificate {} of the chain", i + 1)));
    }
    if (i == 0) leaf = *cert;
    cert_pem += PEMBlock("CERTIFICATE", *der);
  }
  auto key_der = mbase64::StdDecode(key);
  if (!key_der) return merrors::Fail(key_der.error());
  auto pkey = ParsePrivateKeyDER(*key_der);
  if (!pkey) return merrors::Fail(pkey.error());
  if (!KeyMatches(leaf, *pkey)) {
    return merrors::Failf("private key does not match the certificate; nothing was written");
  }
  const std::string key_pem = PEMBlock("PRIVATE KEY", *key_der);

  // The marker names no file: it gives way to the default name.
  std::string cert_name = CertPEM.empty() || CertPEM == kPlainHTTPOkay ? "cert.pem" : CertPEM;
  std::string key_name = KeyPEM.empty() ? "key.pem" : KeyPEM;
  const std::string cert_path = JoinPath(cert_name);
  const std::string key_path = JoinPath(key_name);

  // Both files are written in full before either replaces the old one.
  auto cert_file = mfs::AtomicFile::Create(cert_path, 0666);
  if (!cert_file) return merrors::Fail(cert_file.error().error);
  auto key_file = mfs::AtomicFile::Create(key_path, 0600);
  if (!key_file) return merrors::Fail(key_file.error().error);
  if (auto w = cert_file->Write(cert_pem); !w) return merrors::Fail(w.error().error);
  if (auto w = key_file->Write(key_pem); !w) return merrors::Fail(w.error().error);
  if (auto c = key_file->Commit(); !c) return merrors::Fail(c.error().error);
  if (auto c = cert_file->Commit(); !c) return merrors::Fail(c.error().error);
  CertPEM = cert_name;
  KeyPEM = key_name;
  return {};
}

merrors::Status Config::SupportReport(std::string_view path_view) const {
  const std::string path(path_view);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return merrors::Failf("{} already exists", mtext::Quote(path));
  if (errno != ENOENT) return merrors::Fail(Error::Os("lstat", path, errno));

  // Each entry is dated like the file it comes from; what has no file is
  // dated by the report itself.
  const std::time_t now = std::time(nullptr);
  struct stat cfg_st {};
  const std::time_t cfg_time = ::stat(path_.c_str(), &cfg_st) == 0 ? cfg_st.st_mtime : now;
  std::vector<ZipEntry> entries;
  entries.push_back({SlugFile(".cfg"), EncodeConfigJSON(*Redacted()), cfg_time});
  const std::string log_dir = LogPath(*this);
  const std::string runtime_dir = RuntimePath(*this);
  const std::pair<std::string, std::string> sources[] = {
      {SlugFile(".log"), mfilepath::Join({log_dir, SlugFile(".log")})},
      {SlugFile(".run.log"), mfilepath::Join({log_dir, SlugFile(".run.log")})},
      {SlugFile(".metrics"), mfilepath::Join({runtime_dir, SlugFile(".metrics")})},
  };
  for (const auto& [name, source] : sources) {
    auto tail = Tail(name, source, kSupportTailBytes, now);
    if (!tail) return merrors::Fail(tail.error());
    entries.push_back(std::move(*tail));
  }
  auto archive = BuildZip(entries);
  if (!archive) return merrors::Fail(archive.error());

  // Created exclusively and owner-only: the report holds logs.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return merrors::Failf("{} already exists", mtext::Quote(path));
    return merrors::Fail(Error::Os("open", path, errno));
  }
  std::string_view rest = *archive;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return merrors::Fail(Error::Os("write", path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return merrors::Fail(Error::Os("sync", path, err));
  }
  if (::close(fd) != 0) return merrors::Fail(Error::Os("close", path, errno));
  return {};
}

std::vector<std::string> Config::DashboardURLs(int64_t port) const {
  const bool tls = HasCertificate();
  const std::string scheme = tls ? "https" : "http";
  auto first_of = [](const std::string& a, const std::string& b) {
    if (!a.empty()) return a;
    if (!b.empty()) return b;
    return std::string("127.0.0.1");
  };
  const std::string host1 = first_of(AgentHostName, LastUsedIP);
  const std::string host2 = first_of(LastUsedIP, AgentHostName);
  if (port == 0) port = LastUsedHTTPPort;
  if (port == 0) port = LastUsedProtobufPort;
  if (port == 0) port = tls ? 443 : 80;
  const int64_t default_port = tls ? 443 : 80;
  auto url = [&](const std::string& host) {
    std::string u = fmt::format("{}://{}", scheme, host);
    if (port != default_port) u += fmt::format(":{}", port);
    u += "/dashboard/";
    return u;
  };
  std::string a = url(host1);
  std::string b = url(host2);
  if (a == b) return {a};
  return {a, b};
}

merrors::Status Config::CLISet(std::string_view name, std::string_view value) {
  const FieldDescriptor* d = FindField(name);
  if (d == nullptr) return merrors::Failf("unknown field {}", mtext::Quote(name));
  switch (d->Kind()) {
    case FieldKind::kBool: {
      auto b = ParseBool(value);
      if (!b) return merrors::Fail(b.error());
      d->Set(*this, *b);
      return {};
    }
    case FieldKind::kInt: {
      auto i = ParseInt(value);
      if (!i) return merrors::Fail(i.error());
      d->Set(*this, *i);
      return {};
    }
    case FieldKind::kDuration: {
      mtime::Duration v;
      if (auto st = v.UnmarshalJSON(nlohmann::json(std::string(value))); !st) return st;
      d->Set(*this, v);
      return {};
    }
    case FieldKind::kTimeOnly: {
      mtime::TimeOnly v;
      if (auto st = v.UnmarshalJSON(nlohmann::json(std::string(value))); !st) return st;
      d->Set(*this, v);
      return {};
    }
    case FieldKind::kString:
      d->Set(*this, std::string(value));
      return {};
  }
  return merrors::Failf("Unsupported field type {} for {}", d->TypeName(), mtext::Quote(name));
}

merrors::Result<std::string> Config::StringValueOfField(std::string_view name) const {
  if (name == "persistPath") return persist_path_;
  if (name == "path") return path_;
  if (name == "isNew") return std::string(is_new_ ? "true" : "false");
  const FieldDescriptor* d = FindField(name);
  if (d == nullptr) return merrors::Failf("config field name is not valid");
  FieldValue v = d->Get(*this);
  if (d->Kind() == FieldKind::kDuration) {
    return std::to_string(std::get<mtime::Duration>(v).Nanoseconds());
  }
  return PlainText(v);
}

}  // namespace spedra::config
