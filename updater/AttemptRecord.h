#pragma once
// One operation's row in the update history (store/UpdateHistory.h): made when the attempt
// starts, with the result "started", and completed when it ends. The operation fills in
// `row` as it learns the module, the file and the versions, and says how it ended with
// Finish(), which ends the operation's report (updater/OperationReport.h) too: the row takes
// its reason from the operation's result. An attempt left without a Finish() (an early
// return) ends as failed, its reason the result's detail (the first error message shown).
//
// The history never stops an operation: a database that is locked past its time-out or
// damaged is named, with the reason, in one warning at the end of the attempt, and the
// attempt goes on as it would have.

#include "app/UpdaterDisplayInterface.h"
#include "store/UpdateHistory.h"
#include "updater/OperationReport.h"

#include <cstdint>
#include <string>

class AttemptRecord {
public:
  // Begins the row of an `operation` ("download", "update", "recover") on module `serial`
  // in the history of the store at `store_dir`, with the user's `message`, for the operation
  // that `report` tells of. `missing`, when given, is set to whether the row could not be
  // written (read it after the record ended).
  AttemptRecord(OperationReport& report, UpdaterDisplayInterface& display,
                const std::string& store_dir, const char* operation, uint32_t serial,
                const std::string& message, bool* missing);
  ~AttemptRecord();
  AttemptRecord(const AttemptRecord&) = delete;
  AttemptRecord& operator=(const AttemptRecord&) = delete;

  // Notes the file of the attempt: its path and the SHA-256 of its bytes.
  void File(const std::string& path);
  // The key id of the signature the operation checks is read from `*key_id` when the row is
  // completed (empty: unsigned). The string must outlive the record.
  void KeyIdFrom(const std::string* key_id) { key_id_ = key_id; }
  // Ends the operation's report with `result` and `reason` and completes the row from the
  // operation's result: its code, its detail as the reason (for a result other than updated
  // or already and no `reason`: the first error shown during the attempt), and the versions
  // and builds the row does not know. The row's versions and builds go into the result where
  // it has none. Only the first call counts.
  void Finish(HistoryResult result, const std::string& reason = std::string());

  HistoryRow row;

private:
  OperationReport& report_;
  UpdaterDisplayInterface& display_;
  UpdateHistory history_;
  const uint64_t start_ms_;
  bool* missing_;
  const std::string* key_id_ = nullptr;
  bool finished_ = false;
  // Why the row could not be written; warned about once, at the end of the attempt.
  std::string problem_;
};
