#pragma once
// Makes the calling thread obey file modes as an unprivileged user does, for tests of what a
// user without access sees: while a WithoutFileModeOverride lives, the thread has no effective
// capability that overrides file modes (capabilities are per thread); they are raised again
// from the permitted set at its end. The opens under test must run on the calling thread.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class WithoutFileModeOverride {
public:
  WithoutFileModeOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileModeOverride() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileModeOverride(const WithoutFileModeOverride&) = delete;
  WithoutFileModeOverride& operator=(const WithoutFileModeOverride&) = delete;
  bool dropped() const { return dropped_; }

private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};
