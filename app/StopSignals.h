#pragma once
// Turns SIGINT, SIGTERM and SIGHUP into a stop request on one token while the object lives:
// the operations handed the token stop at their next safe point, and the run still prints
// its summary. A second SIGINT ends the process at once (exit 130), saying so. The handler
// only requests the stop and writes a fixed line to standard error (both async-signal-safe).

#include "updater/StopToken.h"

class StopSignals {
public:
  // Installs the handlers for `stop`, which must outlive this object. One at a time per
  // process.
  explicit StopSignals(StopToken& stop);
  // Puts the handlers back as they were.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// The exit status of a run stopped by `signal`: 128 + the signal (130 for SIGINT).
inline int StopExitStatus(int signal) {
  return 128 + signal;
}
