// The small REST layer under the analytics senders.
//
// RestClient posts one ClientRequest to a path under its base URL through
// an mhttp::Client's plain Do (no retries: a failed event is lost). A byte
// body goes out as it is; any other value is encoded by the client's
// ByteMarshaler (JSON when unset) and marked "application/json". An answer
// from 400 to 599 is the error "Request Error <status> - <body>"; a
// transport failure comes back unchanged. ZdxRestClient adds the one
// endpoint of the analytics service, PostEvents, which writes a batch as
// newline-delimited JSON: the common block's line (when there is one),
// then one line per event.
//
// RequestBuilder assembles a request step by step and keeps the first
// error it meets; every later step leaves it as it is, and Request returns
// that error.
//
// Thread safety: a RestClient may be used by several threads at once (its
// fields are not changed by Post). A RequestBuilder belongs to one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/zdxcli/events.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"

namespace spedra::zdxcli {

class ByteMarshaler {
 public:
  virtual ~ByteMarshaler() = default;
  // Reads one JSON value from `reader`.
  virtual merrors::Status Decode(mhttp::ReadCloser& reader, nlohmann::json& out) = 0;
  // Appends the value and a newline, HTML escaping on.
  virtual merrors::Status Encode(std::string& writer, const nlohmann::json& value) = 0;
  // The value and a newline, HTML escaping off.
  virtual merrors::Result<std::string> Marshal(const nlohmann::json& value) = 0;
  virtual merrors::Status Unmarshal(std::string_view data, nlohmann::json& out) = 0;
};

class JSONByteMarshaler : public ByteMarshaler {
 public:
  merrors::Status Decode(mhttp::ReadCloser& reader, nlohmann::json& out) override;
  merrors::Status Encode(std::string& writer, const nlohmann::json& value) override;
  merrors::Result<std::string> Marshal(const nlohmann::json& value) override;
  merrors::Status Unmarshal(std::string_view data, nlohmann::json& out) override;
};

// Bytes sent as the body unchanged (Go's *bytes.Buffer).
struct ByteBody {
  std::string data;
};
// No body, raw bytes, or a value for the codec.
using BodyValue = std::variant<std::monostate, ByteBody, nlohmann::json>;

struct ClientRequest {
  mhttp::Header Headers;
  std::string URI;  // relative to the client's base URL
  BodyValue Body;
};

// Runs on the finished request, last; its error is Request's error.
using RequestModifierFunc = std::function<merrors::Status(mhttp::Request&)>;

class RequestBuilder {
 public:
  explicit RequestBuilder(std::string method) : method_(std::move(method)) {}

  RequestBuilder& URL(std::string url);
  template <typename... Args>
  RequestBuilder& URLf(fmt::format_string<Args...> pattern, Args&&... args) {
    return URL(fmt::format(pattern, std::forward<Args>(args)...));
  }
  // Sets one header under its canonical name; an empty value deletes it,
  // an empty name is ignored.
  RequestBuilder& Header(std::string_view name, std::string_view value);
  // Copies every key of `headers`, its values replacing earlier ones.
  RequestBuilder& Headers(const mhttp::Header& headers);
  // Only POST, PUT and PATCH carry a body.
  RequestBuilder& Body(std::shared_ptr<mhttp::ReadCloser> body);
  RequestBuilder& MarshalBody(const nlohmann::json& value, ByteMarshaler& codec);
  RequestBuilder& Modifier(RequestModifierFunc modifier);

  merrors::Result<mhttp::Request> Request() const;
  merrors::Result<mhttp::Response> DoRequest(mhttp::Client& client) const;
  const std::optional<merrors::Error>& Error() const { return error_; }

 private:
  std::string method_;
  std::string url_;
  std::shared_ptr<mhttp::ReadCloser> body_;
  mhttp::Header headers_;
  RequestModifierFunc modifier_;
  std::optional<merrors::Error> error_;  // the first one met
};

struct RestClient {
  mhttp::ClientPtr HTTPClient;
  std::string URL;                                       // the base URL
  std::shared_ptr<zdxcli::ByteMarshaler> ByteMarshaler;  // JSONByteMarshaler when unset
  mhttp::Header Headers;                                 // on every request

  // POSTs `request` (null: "unable to dispatch nil post request"); with
  // `result`, a successful answer's body is decoded into it.
  merrors::Status Post(const ClientRequest* request, nlohmann::json* result) const;
};

// The analytics service's event upload.
inline constexpr std::string_view kPostEventsURI = "v1/events";

struct ZdxRestClient : RestClient {
  merrors::Status PostEvents(const ZdxEventBatch& batch) const;
};

// The base, one "/" and the URI, without the base's trailing and the URI's
// leading slashes; an empty side gives the other alone.
std::string JoinURL(std::string_view base, std::string_view uri);

// The whole content of `reader`; "" for none.
std::string ReaderToString(mhttp::ReadCloser* reader);

}  // namespace spedra::zdxcli
