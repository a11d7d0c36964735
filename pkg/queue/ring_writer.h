// Where the lines of a log ring go when they are read out.
//
// RingWriter is the sink of RingQueue::Messages; RingWriterFunc adapts a
// function, BufferRingWriter collects into memory. A writer is used by one
// Messages call at a time; these types add no locking of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::queue {

class RingWriter {
 public:
  virtual ~RingWriter() = default;
  // Writes `text`, giving the number of bytes written.
  virtual merrors::Result<size_t> WriteString(std::string_view text) = 0;
};

// A function that acts as a RingWriter by being called.
class RingWriterFunc : public RingWriter {
 public:
  using Func = std::function<merrors::Result<size_t>(std::string_view)>;
  explicit RingWriterFunc(Func func) : func_(std::move(func)) {}
  merrors::Result<size_t> WriteString(std::string_view text) override { return func_(text); }

 private:
  Func func_;
};

// An in-memory byte buffer; never fails.
class BufferRingWriter : public RingWriter {
 public:
  merrors::Result<size_t> WriteString(std::string_view text) override {
    buffer_.append(text);
    return text.size();
  }
  const std::string& str() const { return buffer_; }
  void Reset() { buffer_.clear(); }

 private:
  std::string buffer_;
};

}  // namespace spedra::queue
