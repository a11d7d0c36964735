// The wire pieces of HTTPServer (server.cpp): Beast's request parser
// collecting a head into plain values, the response head's serialisation
// and the header checks of Go's server. Internal to the server.
//
// Pure functions, and a parser owned by one connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "pkg/mhttp/header.h"
#include "pkg/mhttp/server_limits.h"

namespace spedra::mhttp::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
// Without the blanks and tabs around it.
std::string_view TrimOWS(std::string_view s);
// Whether a comma-separated header (Connection) lists `token`.
bool HasToken(const Header& h, std::string_view name, std::string_view token);
// A Host value that can be used as authority: no blanks, controls or
// characters outside those a host, port or IPv6 literal may hold.
bool ValidHostHeader(std::string_view host);
// The current time as a Date header value.
std::string HTTPDate();
// The reason phrase of a status line.
std::string ReasonPhrase(int status);
// The status line and fields through Beast's serialiser.
std::string SerializeHead(int version, int status, const Header& header);

// Bytes of a request (head or body) that could not be parsed.
inline bool IsHeaderTooLarge(const beast::error_code& ec) { return ec == bhttp::error::header_limit; }

// Beast's parser, collecting the head into plain values and copying body
// bytes straight into the reader's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  bool too_many_fields = false;

  // Where body bytes go; set by each body read.
  char* dest = nullptr;
  size_t dest_size = 0;
  size_t filled = 0;

  void SetDestination(std::span<char> buf) {
    dest = buf.data();
    dest_size = buf.size();
    filled = 0;
  }

 protected:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str, int ver,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;  // never a response here
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (++field_count_ > kMaxHeaderCount) {
      too_many_fields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    // Trailer fields of a chunked body are counted but not kept.
    if (is_header_done()) return;
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Copy(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Copy(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

 private:
  size_t Copy(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), dest_size - filled);
    if (n > 0) std::memcpy(dest + filled, body.data(), n);
    filled += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  size_t field_count_ = 0;
};

}  // namespace spedra::mhttp::wire
