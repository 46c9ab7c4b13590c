// Runs a call that a fault could keep waiting forever on a thread left to itself, so that the
// test can give up on it (with a generous guard) and fail instead of hanging. The call must
// hold what it needs alive by itself: after a give-up its thread is abandoned.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <type_traits>

namespace vx::hangguard {

inline constexpr std::chrono::seconds kHangGuard{60};

template <typename F>
std::future<std::invoke_result_t<F>> callDetached(F f) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

// True when the call has ended; false only after the guard (the code under test hangs).
template <typename T>
bool endsEventually(std::future<T>& done) {
  return done.wait_for(kHangGuard) == std::future_status::ready;
}

}  // namespace vx::hangguard
