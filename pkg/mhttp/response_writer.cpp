/*
 * Records an answer in memory: the first status wins and freezes a copy of the headers, while body
 * writes keep appending.
 */
#include "pkg/mhttp/response_writer.h"

namespace spedra::mhttp {

IOResult ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return {data.size(), std::nullopt};
}

void ResponseRecorder::WriteHeader(int status_code) {
  if (wrote_header_) return;
  wrote_header_ = true;
  code_ = status_code;
  sent_header_ = header_;
}

}  // namespace spedra::mhttp
