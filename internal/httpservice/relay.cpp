/*
 * Passes an upstream answer on to the client: copyAnswerHeaders fills in the response headers,
 * then relayBody streams the body. Headers and status have to be in place before relayBody makes
 * its first write.
 */
#include "internal/httpservice/relay.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/httpservice/upstream.h"

namespace spedra::httpservice {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int64_t decimalLength(std::string_view v) {
  // Eighteen digits stay below the int64_t maximum, so stoll cannot overflow; "+5" and "12 " fail
  // the digit check and give -1.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stoll(std::string(v));
}

void copyAnswerHeaders(mhttp::HTTPResponseWriter& w, const mhttp::Response& res,
                       std::initializer_list<const char*> removed) {
  // Worked on as a copy, so the caller can still log the answer's original headers.
  mhttp::Header h = res.header;
  removeHopByHopHeaders(h);
  for (const char* name : removed) h.Del(name);
  for (const auto& [name, values] : h) w.Header().SetValues(name, values);
}

std::optional<merrors::Error> relayBody(mhttp::HTTPResponseWriter& w, std::string_view prefix,
                                        mhttp::ReadCloser* body) {
  if (!prefix.empty()) {
    if (auto wr = w.Write(prefix); wr.err) return wr.err;
  }
  if (body == nullptr) return std::nullopt;
  std::vector<char> buf(kProxyCopyBufferBytes);
  for (;;) {
    mhttp::IOResult rd = body->Read(buf);
    // Data is written before the end or an error is looked at, since one read may return both.
    if (rd.n > 0) {
      mhttp::IOResult wr = w.Write(std::string_view(buf.data(), rd.n));
      if (wr.err) return wr.err;
      if (wr.n != rd.n) return merrors::Error("short write");
    }
    if (rd.AtEOF()) return std::nullopt;
    if (rd.err) return rd.err;
  }
}

}  // namespace spedra::httpservice
