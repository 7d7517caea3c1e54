#include "updater/StopToken.h"

#include "link/unix_time.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The slice a wait sleeps in when there is no pipe to wake it.
constexpr unsigned sFALLBACK_SLICE_MS = 50;

} // namespace

StopToken::StopToken() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = ends[0];
    wake_write_ = ends[1];
  }
}

StopToken::~StopToken() {
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

void StopToken::Request(int signal) noexcept {
  bool expected = false;
  if (!requested_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  signal_.store(signal, std::memory_order_release);
  if (wake_write_ >= 0) {
    const int saved = errno; // a signal handler must leave errno as it found it
    const char byte = 1;
    ssize_t written = write(wake_write_, &byte, 1);
    (void)written; // a full pipe is readable already
    errno = saved;
  }
}

bool StopToken::Wait(unsigned ms) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (Requested()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (wake_read_ < 0) {
      aTime_MSSleep(static_cast<unsigned long>(std::min<long long>(left, sFALLBACK_SLICE_MS)));
      continue;
    }
    pollfd wake{wake_read_, POLLIN, 0};
    // An interrupted poll (the signal that makes the request, say) looks again.
    poll(&wake, 1, static_cast<int>(left));
  }
}

bool StopWait(const StopToken* stop, unsigned ms) {
  if (stop != nullptr) return stop->Wait(ms);
  aTime_MSSleep(ms);
  return false;
}
