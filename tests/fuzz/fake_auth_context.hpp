// An authentication context whose server is a fixed list of messages: receive() hands them
// out in order and fails like a lost connection after the last one; sends are dropped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ssh/userauth.hpp"

namespace vx::fuzz {

class ScriptedAuthContext : public ssh::AuthContext {
 public:
  explicit ScriptedAuthContext(std::vector<ByteView> messages,
                               std::optional<std::string> sigAlgs = std::nullopt)
      : messages_(std::move(messages)), sigAlgs_(std::move(sigAlgs)) {}
  const std::string& user() const override { return user_; }
  ByteView sessionId() const override { return sessionId_; }
  std::optional<std::string> serverSigAlgs() const override { return sigAlgs_; }
  Result<void> send(Bytes) override { return {}; }
  Result<Bytes> receive() override {
    if (next_ == messages_.size()) return fail("EOF");
    ByteView m = messages_[next_++];
    return Bytes(m.begin(), m.end());
  }

 private:
  std::vector<ByteView> messages_;
  std::optional<std::string> sigAlgs_;
  size_t next_ = 0;
  std::string user_ = "fuzz";
  Bytes sessionId_ = Bytes(32, 0x5a);
};

}  // namespace vx::fuzz
