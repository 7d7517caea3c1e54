#include "store/SettingsLock.h"

#include "app/BuildPath.h"
#include "link/unix_time.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// flock has no timed wait: a busy lock is tried again after a short pause that grows to this.
constexpr unsigned sLONGEST_PAUSE_MS = 50;

} // namespace

SettingsLock::SettingsLock(const std::string& directory, unsigned wait_ms) {
  const std::string path = BuildPath(directory.c_str(), FILE_NAME, nullptr);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = path + ": " + strerror(errno);
    return;
  }
  const uint64_t start = aTime_GetMSTicks();
  unsigned pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = path + ": " + strerror(errno);
      break;
    }
    if (aTime_GetMSTicks() - start >= wait_ms) {
      error_ = path + ": held by another process for more than " + std::to_string(wait_ms) + " ms";
      break;
    }
    aTime_MSSleep(pause);
    if (pause < sLONGEST_PAUSE_MS) pause *= 2;
  }
  close(fd);
}

SettingsLock::~SettingsLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) close(fd_);
}
