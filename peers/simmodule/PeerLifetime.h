#pragma once
// How a peer process lives: until its standard input closes (the test or shell that started
// it is done, or gone) or its lifetime has passed, whichever comes first.

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace simmodule {

// Blocks until standard input reaches its end or fails, or `lifetimeS` seconds have passed.
// Whatever is written to standard input is read and ignored.
inline void waitForInputEndOrLifetime(int lifetimeS) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeS);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(left < 1000 ? left : 1000)) > 0) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
  }
}

} // namespace simmodule
