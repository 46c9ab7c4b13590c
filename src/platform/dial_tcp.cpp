// Dialing "host:port": the address split, name resolution under the time limit, and the
// attempts across the resolved addresses in order, over the platform's socket primitives.
// Resolution runs on a detached thread when a time limit applies, since it cannot be
// interrupted; the thread owns its result through shared state and finishes on its own when
// the caller has given up.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dial_address.hpp"
#include "platform/socket.hpp"
#include "platform/socket_primitives.hpp"

namespace vx::platform {

namespace {

using net::Clock;
using net::Deadline;
using net::ResolvedAddress;

Error timeoutError(std::string_view address) {
  return Error("dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::Timeout);
}

// The outcome of one lookup, shared between the caller and the resolving thread.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<ResolvedAddress>>> result;
};

Result<std::vector<ResolvedAddress>> resolve(std::string_view address, const DialTarget& target,
                                             Deadline deadline) {
  Result<std::vector<ResolvedAddress>> found = std::vector<ResolvedAddress>{};
  if (!deadline) {
    found = net::lookupAddresses(target.host, target.port);
  } else {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host = target.host, port = target.port] {
      auto r = net::lookupAddresses(host, port);
      std::lock_guard lock(lookup->mu);
      lookup->result = std::move(r);
      lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_until(lock, *deadline, [&] { return lookup->result.has_value(); }))
      return fail(timeoutError(address));
    found = std::move(*lookup->result);
  }
  if (!found) return fail("lookup " + target.host + ": " + found.error().text());
  if (found->empty()) return fail("lookup " + target.host + ": no addresses");
  return found;
}

}  // namespace

Result<SocketPtr> dialTcp(std::string_view address, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) return fail(timeoutError(address));
  Deadline deadline;
  if (timeout > std::chrono::nanoseconds::zero())
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

  VX_TRY(DialTarget target, splitDialAddress(address));
  VX_TRY(std::vector<ResolvedAddress> addresses, resolve(address, target, deadline));

  // Each address in turn; the last failure is the one reported.
  std::optional<Error> last;
  for (const ResolvedAddress& a : addresses) {
    auto s = net::connectTo(a, deadline);
    if (s) return s;
    if (s.error().is(ErrorKind::Timeout)) return fail(timeoutError(address));
    last = Error("dial tcp " + a.text + ": " + s.error().text());
  }
  return fail(std::move(*last));
}

}  // namespace vx::platform
