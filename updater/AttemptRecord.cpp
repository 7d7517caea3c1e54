/*
 * Records one updater operation as a row in the update history and ties that row to the
 * operation's report. The constructor fills in who ran what and where, then opens the history and
 * begins the row. File adds the firmware file's name and digest. Finish fills gaps in the report
 * from the row, ends the report, and writes the row with the outcome the report ended with. The
 * destructor finishes as Failed if Finish was never called.
 */
#include "updater/AttemptRecord.h"

#include "app/BuildPath.h"
#include "app/Log.h"
#include "link/unix_time.h"
#include "store/FileDigest.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#ifndef UPDATER_VERSION
#define UPDATER_VERSION ""
#endif

namespace {

std::string HostName() {
  char name[256] = "";
  // gethostname may leave the name unterminated when it is truncated, so one byte is held back and
  // set to NUL.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  name[sizeof name - 1] = '\0';
  return name;
}

// The name of the user running the tool; the numeric id when it has none.
std::string UserName() {
  const uid_t uid = geteuid();
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r works in a caller buffer; on an error or no entry, the numeric id is returned, e.g.
  // "1000".
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

} // namespace

namespace {

// Started and Failed both fall through to Failed, so a row still marked Started when it ends
// counts as a failure.
UpdaterResultCode CodeOf(HistoryResult result) {
  switch (result) {
  case HistoryResult::Updated:
    return UpdaterResultCode::Ok;
  case HistoryResult::Already:
    return UpdaterResultCode::Already;
  case HistoryResult::Interrupted:
    return UpdaterResultCode::Interrupted;
  case HistoryResult::Refused:
    return UpdaterResultCode::Refused;
  case HistoryResult::Started:
  case HistoryResult::Failed:
    break;
  }
  return UpdaterResultCode::Failed;
}

// Skipped and Planned have no history value of their own and are written as Failed.
HistoryResult HistoryResultOf(UpdaterResultCode code) {
  switch (code) {
  case UpdaterResultCode::Ok:
    return HistoryResult::Updated;
  case UpdaterResultCode::Already:
    return HistoryResult::Already;
  case UpdaterResultCode::Interrupted:
    return HistoryResult::Interrupted;
  case UpdaterResultCode::Refused:
    return HistoryResult::Refused;
  case UpdaterResultCode::Failed:
  case UpdaterResultCode::Skipped:
  case UpdaterResultCode::Planned:
    break;
  }
  return HistoryResult::Failed;
}

} // namespace

AttemptRecord::AttemptRecord(OperationReport& report, UpdaterDisplayInterface& display,
                             const std::string& store_dir, const char* operation, uint32_t serial,
                             const std::string& message, bool* missing)
    : report_(report), display_(display), start_ms_(aTime_GetMSTicks()), missing_(missing) {
  row.started = UpdateHistory::NowText();
  row.host = HostName();
  row.user = UserName();
  row.tool_version = UPDATER_VERSION;
  row.operation = operation;
  row.serial = serial;
  row.message = message;
  const std::string path = BuildPath(store_dir.c_str(), UpdateHistory::FILE_NAME, nullptr);
  std::string why;
  // begin returns 0 on failure. Once problem_ is set, Finish never writes the row and shows the
  // warning instead.
  if (!history_.Open(path, &why) || (row.id = history_.begin(row, &why)) == 0)
    problem_ = why.empty() ? "not written" : why;
  // Tells the caller at once whether the row could be begun.
  if (missing_ != nullptr) *missing_ = !problem_.empty();
}

AttemptRecord::~AttemptRecord() {
  // Any exit that skips Finish is recorded as Failed; after an explicit Finish, this call does
  // nothing.
  Finish(HistoryResult::Failed);
}

void AttemptRecord::File(const std::string& path) {
  row.file_name = path;
  std::string why;
  row.file_sha256 = FileSha256Hex(path, &why);
  if (row.file_sha256.empty())
    Log::log(DEBUG_Updater, "No digest of %s for the history: %s\n", path.c_str(), why.c_str());
}

void AttemptRecord::Finish(HistoryResult result, const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  // What the row learned and the result does not know yet goes into the result, and the row
  // takes how the operation ended from the result.
  UpdaterResult& known = report_.Result();
  // Only empty or zero fields of the report are filled from the row, so values the report already
  // holds win.
  if (known.version_before.empty()) known.version_before = row.version_before;
  if (known.version_after.empty()) known.version_after = row.version_after;
  if (known.build_before == 0) known.build_before = row.build_before;
  if (known.build_after == 0) known.build_after = row.build_after;
  const UpdaterResult& ended = report_.End(CodeOf(result), reason);
  // The row takes the code and detail the report ended with, so the history and the report agree.
  row.result = HistoryResultOf(ended.code);
  row.reason = ended.detail;
  if (row.version_before.empty()) row.version_before = ended.version_before;
  if (row.version_after.empty()) row.version_after = ended.version_after;
  if (row.build_before == 0) row.build_before = ended.build_before;
  if (row.build_after == 0) row.build_after = ended.build_after;
  if (key_id_ != nullptr && !key_id_->empty()) row.key_id = *key_id_;
  // Elapsed time since construction, e.g. 12345 ms of ticks gives 12.345 seconds.
  row.seconds = static_cast<double>(aTime_GetMSTicks() - start_ms_) / 1000.0;
  row.ended = UpdateHistory::NowText();
  std::string why;
  // The row is finished only if it was begun; a failed write becomes the problem shown below.
  if (problem_.empty() && !history_.finish(row.id, row, &why)) problem_ = why;
  if (problem_.empty()) return;
  // A history that cannot be written only causes a warning; the operation's result stays as it is.
  if (missing_ != nullptr) *missing_ = true;
  display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                   "Warning: the update history %s has no record of this %s: %s",
                   history_.Path().c_str(), row.operation.c_str(), problem_.c_str());
}
