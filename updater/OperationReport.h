#pragma once
// The typed account of one operation (app/UpdaterEvents.h): the progress events it sends
// through the display as it moves from stage to stage and from block to block, and the one
// result that ends it. Made when the operation starts; an operation left without End() (an
// early return) ends as failed in the stage it reached, with the first error message the
// display showed meanwhile as the result's detail. Messages stay the display's business: the
// report only keeps the first error line for a person to read with the result. Operations
// may nest (an update that lists a router's modules, a recovery that downloads its image):
// the first error of the inner one is the outer one's too when it had none before.
//
// One thread: the one the operation (and its display) runs on.

#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEvents.h"

#include <cstdint>
#include <string>

class OperationReport {
public:
  // Begins `operation` on module `serial` (0: not known yet) and tells the display so. The
  // result is also copied to `*ended` (when given) once the operation ends.
  OperationReport(UpdaterDisplayInterface& display, UpdaterOperation operation, uint32_t serial,
                  UpdaterResult* ended = nullptr);
  ~OperationReport();
  OperationReport(const OperationReport&) = delete;
  OperationReport& operator=(const OperationReport&) = delete;

  // Moves to `stage` and tells the display; the block and byte counts start again at 0.
  void Stage(UpdaterStage stage);
  // A step of the current stage's transfer: block `block` of `blocks`, and `bytes` of the
  // block's `total`.
  void Step(unsigned block, unsigned blocks, uint64_t bytes = 0, uint64_t total = 0);
  // The module once it is known (a recovery learns it from the server), and where it is
  // reached (empty: unchanged). Told with the next event.
  void Module(uint32_t serial, const std::string& place = std::string());

  // The progress as it stands: a step made deeper down (UpdaterEntity) starts from it.
  const UpdaterProgress& Progress() const { return progress_; }
  // The versions and builds before and after, filled in as the operation learns them.
  UpdaterResult& Result() { return result_; }

  // Ends the operation with `code` in the stage reached (Done for Ok) and tells the display.
  // `detail` empty: the first error shown during the operation, except for Ok and Already.
  // Only the first call counts; every call returns the result.
  const UpdaterResult& End(UpdaterResultCode code, const std::string& detail = std::string());
  bool Ended() const { return ended_; }

private:
  void send(UpdaterEvent::Kind kind);

  UpdaterDisplayInterface& display_;
  UpdaterProgress progress_;
  UpdaterResult result_;
  UpdaterResult* keep_ = nullptr;
  bool ended_ = false;
  // The first error shown during the operation, and the keeper the display had before.
  std::string first_error_;
  std::string* outer_error_ = nullptr;
};
