/*
 * Builds HTTP requests step by step and sends each as one POST, with JSON as the default body
 * form. RestClient::Post joins the URL, layers the headers, turns the body variant into a reader
 * through RequestBuilder, and maps the answer's status to an error or a decoded result. PostEvents
 * sits on top: it renders the whole batch to lines first and hands them down as raw bytes, so the
 * codec never touches them.
 */
#include "internal/zdxcli/rest_client.h"

#include "internal/zdxcli/json_text.h"

namespace spedra::zdxcli {
namespace {

// The most of an answer read for an error text or a result.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// The comparison is case-sensitive and the builder stores the method as given, so "post" would be
// refused a body.
bool CarriesBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

merrors::Status JSONByteMarshaler::Decode(mhttp::ReadCloser& reader, nlohmann::json& out) {
  auto data = mhttp::ReadAll(reader, kMaxAnswerBytes);
  if (!data) return merrors::Fail(data.error());
  return Unmarshal(*data, out);
}

// The text is encoded in full before anything is appended, so a failure leaves writer as it was.
merrors::Status JSONByteMarshaler::Encode(std::string& writer, const nlohmann::json& value) {
  auto text = EncodeValue(value, true);
  if (!text) return merrors::Fail(text.error());
  writer += *text;
  writer += '\n';
  return {};
}

merrors::Result<std::string> JSONByteMarshaler::Marshal(const nlohmann::json& value) {
  auto text = EncodeValue(value, false);
  if (!text) return text;
  return *text + "\n";
}

// The parser reports malformed text, an empty one included, by throwing; the exception is turned
// into an error value here. On failure the assignment is not reached and out keeps its old value.
merrors::Status JSONByteMarshaler::Unmarshal(std::string_view data, nlohmann::json& out) {
  try {
    out = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("json decode error: {}", e.what());
  }
  return {};
}

RequestBuilder& RequestBuilder::URL(std::string url) {
  if (!error_) url_ = std::move(url);
  return *this;
}

RequestBuilder& RequestBuilder::Header(std::string_view name, std::string_view value) {
  if (error_ || name.empty()) return *this;
  if (value.empty()) {
    headers_.Del(name);
  } else {
    headers_.Set(name, value);
  }
  return *this;
}

RequestBuilder& RequestBuilder::Headers(const mhttp::Header& headers) {
  if (error_) return *this;
  // Goes through SetValues and not through Header, where an empty value would delete the key. A
  // header present with an empty value therefore survives the copy.
  for (const auto& [name, values] : headers) headers_.SetValues(name, values);
  return *this;
}

RequestBuilder& RequestBuilder::Body(std::shared_ptr<mhttp::ReadCloser> body) {
  if (error_) return *this;
  if (!CarriesBody(method_)) {
    error_ = merrors::Errorf("The HTTP method '{}' does not support a body", method_);
    return *this;
  }
  body_ = std::move(body);
  return *this;
}

RequestBuilder& RequestBuilder::MarshalBody(const nlohmann::json& value, ByteMarshaler& codec) {
  if (error_) return *this;
  auto bytes = codec.Marshal(value);
  if (!bytes) {
    error_ = bytes.error();
    return *this;
  }
  // Body applies the method check, so a value given to a GET is encoded first and refused
  // afterwards.
  return Body(mhttp::NewStringBody(std::move(*bytes)));
}

RequestBuilder& RequestBuilder::Modifier(RequestModifierFunc modifier) {
  if (!error_) modifier_ = std::move(modifier);
  return *this;
}

// The builder stays unchanged, but every call passes on the same shared body reader.
merrors::Result<mhttp::Request> RequestBuilder::Request() const {
  if (error_) return merrors::Fail(*error_);
  if (method_.empty()) return merrors::Failf("Missing method for HTTP request");
  if (url_.empty()) return merrors::Failf("Missing url for HTTP request");
  auto request = mhttp::NewRequest(method_, url_, body_);
  if (!request) return request;
  for (const auto& [name, values] : headers_) request->header.SetValues(name, values);
  // Runs after the headers are copied, so the modifier can see and override them.
  if (modifier_) {
    if (auto st = modifier_(*request); !st) return merrors::Fail(st.error());
  }
  return request;
}

merrors::Result<mhttp::Response> RequestBuilder::DoRequest(mhttp::Client& client) const {
  auto request = Request();
  if (!request) return merrors::Fail(request.error());
  return client.Do(std::move(*request));
}

std::string JoinURL(std::string_view base, std::string_view uri) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  if (base.empty()) return std::string(uri);
  if (uri.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(uri);
}

std::string ReaderToString(mhttp::ReadCloser* reader) {
  if (reader == nullptr) return "";
  auto data = mhttp::ReadAll(*reader, kMaxAnswerBytes);
  return data ? *data : std::string();
}

merrors::Status RestClient::Post(const ClientRequest* request, nlohmann::json* result) const {
  if (request == nullptr) return merrors::Failf("unable to dispatch nil post request");
  if (!HTTPClient) return merrors::Failf("no HTTP client for {}", URL);
  // The qualified name is needed because the member ByteMarshaler hides the class of the same name
  // in this scope.
  std::shared_ptr<zdxcli::ByteMarshaler> codec = ByteMarshaler;
  if (!codec) codec = std::make_shared<JSONByteMarshaler>();

  RequestBuilder builder("POST");
  // The order sets the precedence: for a key found in both, the request's values replace the
  // client's.
  builder.URL(JoinURL(URL, request->URI)).Headers(Headers).Headers(request->Headers);
  if (const auto* bytes = std::get_if<ByteBody>(&request->Body)) {
    builder.Body(mhttp::NewStringBody(bytes->data));
  } else if (const auto* value = std::get_if<nlohmann::json>(&request->Body)) {
    // Set after both header copies, so it replaces any content type they brought.
    builder.MarshalBody(*value, *codec).Header("Content-Type", "application/json");
  }

  auto response = builder.DoRequest(*HTTPClient);
  if (!response) return merrors::Fail(response.error());
  std::shared_ptr<mhttp::ReadCloser> body = response->body;
  const int status = response->status_code;
  merrors::Status outcome;
  if (status >= 400 && status <= 599) {
    outcome = merrors::Failf("Request Error {} - {}", status, ReaderToString(body.get()));
  } else if (result != nullptr && body) {
    outcome = codec->Decode(*body, *result);
  }
  // Closed on the error path and the success path alike, once the content has been read; the
  // result of Close does not change the outcome.
  if (body) (void)body->Close();
  return outcome;
}

merrors::Status ZdxRestClient::PostEvents(const ZdxEventBatch& batch) const {
  std::string lines;
  if (batch.Common) {
    lines += ObjectWriter().Raw("common", batch.Common->MarshalJSON()).Finish();
    lines += '\n';
  }
  // All lines are written before a request exists, so one event that cannot be encoded stops the
  // whole batch and nothing is sent.
  for (const ZdxEvent& event : batch.Events) {
    auto line = event.MarshalJSON();
    if (!line) return merrors::Fail(line.error());
    lines += *line;
    lines += '\n';
  }
  ClientRequest request;
  request.URI = std::string(kPostEventsURI);
  // Post marks only codec-encoded values as JSON. This body is raw bytes, so the type has to be
  // set here.
  request.Headers.Set("Content-Type", "application/json");
  // Sent even when empty: the service reads the caller's address from it.
  request.Headers.SetValues("X-Forwarded-For", {batch.RemoteIP});
  request.Body = ByteBody{std::move(lines)};
  return Post(&request, nullptr);
}

}  // namespace spedra::zdxcli
