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
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

} // namespace

AttemptRecord::AttemptRecord(UpdaterDisplayInterface& display, const std::string& store_dir,
                             const char* operation, uint32_t serial, const std::string& message,
                             bool* missing)
    : display_(display), start_ms_(aTime_GetMSTicks()), missing_(missing) {
  row.started = UpdateHistory::NowText();
  row.host = HostName();
  row.user = UserName();
  row.tool_version = UPDATER_VERSION;
  row.operation = operation;
  row.serial = serial;
  row.message = message;
  const std::string path = BuildPath(store_dir.c_str(), UpdateHistory::FILE_NAME, nullptr);
  std::string why;
  if (!history_.Open(path, &why) || (row.id = history_.begin(row, &why)) == 0)
    problem_ = why.empty() ? "not written" : why;
  if (missing_ != nullptr) *missing_ = !problem_.empty();
  outer_error_ = display_.first_error_keeper();
  display_.keep_first_error(&first_error_);
}

AttemptRecord::~AttemptRecord() {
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
  display_.keep_first_error(outer_error_);
  row.result = result;
  if (key_id_ != nullptr && !key_id_->empty()) row.key_id = *key_id_;
  if (!reason.empty())
    row.reason = reason;
  else if (result != HistoryResult::Updated && result != HistoryResult::Already)
    row.reason = first_error_;
  row.seconds = static_cast<double>(aTime_GetMSTicks() - start_ms_) / 1000.0;
  row.ended = UpdateHistory::NowText();
  std::string why;
  if (problem_.empty() && !history_.finish(row.id, row, &why)) problem_ = why;
  if (problem_.empty()) return;
  if (missing_ != nullptr) *missing_ = true;
  display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                   "Warning: the update history %s has no record of this %s: %s",
                   history_.Path().c_str(), row.operation.c_str(), problem_.c_str());
}
