#pragma once
// A request to stop, made once and seen by every operation that was handed the token: the
// operations look at it at their safe points (between blocks, before a module is touched)
// and their long waits end as soon as it is made. Requesting is async-signal-safe, so a
// signal handler may make the request; everything else is for ordinary threads.

#include <atomic>

class StopToken {
public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Requests the stop for `signal` (0 for none in particular). Only the first request
  // counts; later ones change nothing. Async-signal-safe.
  void Request(int signal) noexcept;
  bool Requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  // The signal of the first request, 0 when there was none or it named none.
  int Signal() const noexcept { return signal_.load(std::memory_order_acquire); }
  // Waits up to `ms` milliseconds; true as soon as a stop is requested (at once when it
  // already was), false when the time passed without one. Any number of threads may wait.
  bool Wait(unsigned ms) const;

private:
  std::atomic<bool> requested_{false};
  std::atomic<int> signal_{0};
  // Readable once a stop is requested: one byte is written and never read, so every waiter
  // wakes. -1 when the pipe could not be made; waits then sleep in short slices.
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// The token's state for operations that may have been handed none (null).
inline bool StopRequested(const StopToken* stop) {
  return stop != nullptr && stop->Requested();
}
// Waits up to `ms` milliseconds, or until `stop` is requested; without a token just waits.
// True when the wait ended for a stop.
bool StopWait(const StopToken* stop, unsigned ms);
