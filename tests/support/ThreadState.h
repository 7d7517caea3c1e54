#pragma once
// Lets a test wait until another thread of this process is blocked (sleeping in the kernel,
// as in a condition-variable wait), instead of sleeping and hoping it got there.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The kernel's id of the calling thread.
inline pid_t CurrentThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// The scheduling state letter of thread `tid` of this process ('R', 'S', ...), or 0 when the
// thread does not exist (any more).
inline char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold blanks and parentheses; the state follows the last
  // closing parenthesis.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Waits until the thread whose id `tid` holds (0 until it has been set) is sleeping, for up to
// `timeoutMs`. False when it did not get there, or ended.
inline bool WaitUntilBlocked(const std::atomic<pid_t>& tid, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    pid_t id = tid.load();
    if (id != 0) {
      char state = ThreadState(id);
      if (state == 0) return false;
      if (state == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
