/*
 * Gives requests, responses and response writers an id and wraps their bodies or writers for
 * counting. In each StandardUniform method the hook runs before the id is settled, so the id step
 * sees what the hook set. NewUniform hands the hooks over at construction.
 */
#include "pkg/mhttp/uniform.h"

#include <uuid/uuid.h>

namespace spedra::mhttp {

std::string NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters and the NUL that uuid_unparse_lower writes; the string leaves the NUL out.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

namespace {

std::string IDOrNew(std::string_view id) { return id.empty() ? NewUUID() : std::string(id); }

std::shared_ptr<ReadCloser> Counted(std::shared_ptr<ReadCloser> body) {
  // A null body stays null, so code that tests for a body still sees that there is none.
  if (!body) return body;
  return std::make_shared<Body>(std::move(body));
}

class StandardUniform : public Uniform {
 public:
  StandardUniform(RequestHook init_request, ResponseHook init_response, ResponseWriterHook init_response_writer)
      : init_request_(std::move(init_request)),
        init_response_(std::move(init_response)),
        init_response_writer_(std::move(init_response_writer)) {}

  merrors::Result<mhttp::Request> NewRequest(std::string_view method, std::string_view url,
                                             std::shared_ptr<ReadCloser> body, std::string_view id) override {
    auto req = mhttp::NewRequest(method, url, Counted(std::move(body)));
    // A failed request is returned before the hook runs, because *req holds a request only on
    // success.
    if (!req) return req;
    if (init_request_) init_request_(*req);
    req->header.Set(IDHeader, IDOrNew(id));
    return req;
  }

  mhttp::Request& Request(mhttp::Request& request, std::string_view id) override {
    if (init_request_) init_request_(request);
    // An id already present, whether from the peer or from the hook, wins over the `id` argument.
    if (request.header.Get(IDHeader).empty()) request.header.Set(IDHeader, IDOrNew(id));
    request.body = Counted(std::move(request.body));
    return request;
  }

  mhttp::Response& Response(mhttp::Response& response, std::string_view id) override {
    if (init_response_) init_response_(response);
    if (response.header.Get(IDHeader).empty()) response.header.Set(IDHeader, IDOrNew(id));
    response.body = Counted(std::move(response.body));
    return response;
  }

  std::unique_ptr<mhttp::ResponseWriter> ResponseWriter(HTTPResponseWriter& writer, std::string_view id) override {
    if (init_response_writer_) init_response_writer_(writer);
    // Tests for listed values rather than an empty first one, so an entry holding an empty string
    // is kept.
    if (writer.Header().Values(IDHeader).empty()) writer.Header().Set(IDHeader, IDOrNew(id));
    return std::make_unique<mhttp::ResponseWriter>(writer);
  }

 private:
  // Set once and then only called, possibly by several threads at once, so a hook that changes
  // state of its own has to guard it.
  const RequestHook init_request_;
  const ResponseHook init_response_;
  const ResponseWriterHook init_response_writer_;
};

}  // namespace

std::shared_ptr<Uniform> NewUniform(RequestHook init_request, ResponseHook init_response,
                                    ResponseWriterHook init_response_writer) {
  return std::make_shared<StandardUniform>(std::move(init_request), std::move(init_response),
                                           std::move(init_response_writer));
}

}  // namespace spedra::mhttp
