#pragma once
// The lock every change to a device's settings takes: an exclusive flock on ".settings.lock"
// in the device's directory. Processes that change one device's settings take turns; each
// re-reads the file under the lock, changes only its own keys and replaces the file whole,
// so no change of another process is lost. The lock goes with the process: a crash or a
// kill releases it.

#include <string>

class SettingsLock {
public:
  static constexpr const char* FILE_NAME = ".settings.lock";
  // How long a change waits for another process's change to end. A change holds the lock
  // for the time of one small write; a holder past this is stuck.
  static constexpr unsigned WAIT_MS = 10000;

  // Takes the lock of the device directory `directory`, waiting at most `wait_ms`.
  explicit SettingsLock(const std::string& directory, unsigned wait_ms = WAIT_MS);
  ~SettingsLock();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Why the lock is not held: the lock file and the reason.
  const std::string& Error() const { return error_; }

private:
  int fd_ = -1;
  std::string error_;
};
