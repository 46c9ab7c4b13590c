// Error values: a chain of links (message, optional kind with data, wrapped cause).
// Rendered outermost first, joined by ": ", e.g. "connect to h:22: ssh: handshake failed: EOF".
// Nothing in the program throws across a module boundary; every step returns Result<T>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vx {

// Kinds exist only where a caller branches on them.
enum class ErrorKind {
  None,
  Eof,                // end of input / end of stream ("EOF")
  PassphraseMissing,  // private key needs a passphrase
  Exit,               // remote program ended unsuccessfully (data: ssh::ExitReport)
  MissingExit,        // channel closed without exit report
  KeyError,           // host key unknown or changed (data: hostkeys wanted keys)
  Disconnect,         // server sent SSH_MSG_DISCONNECT (data: uint32 reason)
  Timeout,            // connect time limit passed
  Asn1Structure,      // DER bytes are not the expected structure
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None, std::any data = {})
      : msg_(std::move(message)), kind_(kind), data_(std::move(data)) {}

  // "prefix: cause", keeping the cause reachable for kind lookups.
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The full rendered text of the chain.
  std::string text() const {
    if (!cause_) return msg_;
    return msg_ + ": " + cause_->text();
  }
  const std::string& message() const { return msg_; }
  ErrorKind kind() const { return kind_; }
  const std::any& data() const { return data_; }
  const Error* cause() const { return cause_.get(); }

  // The first link of the chain with the given kind, or nullptr.
  const Error* find(ErrorKind k) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == k) return e;
    return nullptr;
  }
  bool is(ErrorKind k) const { return find(k) != nullptr; }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::None;
  std::any data_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None,
                                   std::any data = {}) {
  return std::unexpected(Error(std::move(message), kind, std::move(data)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string prefix, Error cause) {
  return std::unexpected(Error::wrap(std::move(prefix), std::move(cause)));
}
inline Error eofError() { return Error("EOF", ErrorKind::Eof); }

}  // namespace vx

// Propagate an error: VX_TRY(auto x, expr) or VX_TRY_VOID(expr).
#define VX_CONCAT_(a, b) a##b
#define VX_CONCAT(a, b) VX_CONCAT_(a, b)
#define VX_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define VX_TRY(decl, expr) VX_TRY_IMPL(VX_CONCAT(vx_try_, __LINE__), decl, expr)
#define VX_TRY_VOID(expr)                                          \
  do {                                                             \
    auto vx_try_v_ = (expr);                                       \
    if (!vx_try_v_) return std::unexpected(std::move(vx_try_v_).error()); \
  } while (0)
