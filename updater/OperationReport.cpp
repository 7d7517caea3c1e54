/*
 * Sends the progress and result events of one operation through the display. For the operation's
 * lifetime it puts its own first-error keeper on the display, and End puts the enclosing keeper
 * back. The destructor calls End as failed, so an early return still sends exactly one result;
 * calls after the first only return the stored result.
 */
#include "updater/OperationReport.h"

OperationReport::OperationReport(UpdaterDisplayInterface& display, UpdaterOperation operation,
                                 uint32_t serial, UpdaterResult* ended)
    : display_(display), keep_(ended) {
  progress_.operation = operation;
  progress_.serial = serial;
  result_.operation = operation;
  // Saved before it is replaced, so End can restore the enclosing operation's keeper.
  outer_error_ = display_.first_error_keeper();
  display_.keep_first_error(&first_error_);
  send(UpdaterEvent::Kind::Progress);
}

OperationReport::~OperationReport() {
  End(UpdaterResultCode::Failed);
}

void OperationReport::Stage(UpdaterStage stage) {
  // After End nothing more is sent, so the result stays the last event.
  if (ended_) return;
  progress_.stage = stage;
  progress_.block = progress_.blocks = 0;
  progress_.bytes = progress_.total = 0;
  send(UpdaterEvent::Kind::Progress);
}

void OperationReport::Step(unsigned block, unsigned blocks, uint64_t bytes, uint64_t total) {
  if (ended_) return;
  progress_.block = block;
  progress_.blocks = blocks;
  progress_.bytes = bytes;
  progress_.total = total;
  send(UpdaterEvent::Kind::Progress);
}

void OperationReport::Module(uint32_t serial, const std::string& place) {
  progress_.serial = serial;
  if (!place.empty()) progress_.place = place;
}

const UpdaterResult& OperationReport::End(UpdaterResultCode code, const std::string& detail) {
  if (ended_) return result_;
  ended_ = true;
  // The display's keeper goes back to the enclosing operation's (if any) before the result is
  // told: what its observers show then belongs to that one. An error shown during this one
  // was shown during the enclosing one too.
  display_.keep_first_error(outer_error_);
  // Fills the outer keeper only while it is empty, so the enclosing operation's own first error
  // wins.
  if (outer_error_ != nullptr && outer_error_->empty()) *outer_error_ = first_error_;
  result_.code = code;
  // A failure keeps the stage it stopped in, for example FirmwareTransfer.
  result_.stage = code == UpdaterResultCode::Ok ? UpdaterStage::Done : progress_.stage;
  result_.serial = progress_.serial;
  if (!detail.empty())
    result_.detail = detail;
  else if (code != UpdaterResultCode::Ok && code != UpdaterResultCode::Already)
    result_.detail = first_error_;
  // The result event's progress then shows the final stage as well.
  progress_.stage = result_.stage;
  if (keep_ != nullptr) *keep_ = result_;
  send(UpdaterEvent::Kind::Result);
  return result_;
}

void OperationReport::send(UpdaterEvent::Kind kind) {
  UpdaterEvent event;
  event.kind = kind;
  event.progress = progress_;
  if (kind == UpdaterEvent::Kind::Result) event.result = result_;
  display_.event(event);
}
