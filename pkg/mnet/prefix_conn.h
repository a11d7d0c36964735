// PrefixConn: a Conn that first replays bytes already read from the wrapped
// connection (the protocol router peeks at the first bytes to choose a
// protocol), then reads from it directly. Everything else is forwarded.
//
// Thread safety: as Conn; the replayed prefix is consumed by the one reader.
#pragma once

#include <string>

#include "pkg/mnet/conn.h"

namespace spedra::mnet {

class PrefixConn : public Conn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Status Write(std::string_view data) override { return inner_->Write(data); }
  merrors::Result<size_t> WriteSome(std::string_view data) override { return inner_->WriteSome(data); }
  bool CanSendFile() const override { return inner_->CanSendFile(); }
  merrors::Status SendFile(std::string_view head, int fd, int64_t offset, size_t count, std::string_view tail,
                           bool more) override {
    return inner_->SendFile(head, fd, offset, count, tail, more);
  }
  merrors::Status Shutdown() override { return inner_->Shutdown(); }
  merrors::Status Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }

  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
  std::string prefix_;  // used by the reader only
  size_t offset_ = 0;
};

}  // namespace spedra::mnet
