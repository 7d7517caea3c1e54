#pragma once
// The record of every attempt to download, update or recover a module's firmware: one SQLite
// database, "history.db", in the store's base directory. Each attempt is one row, written
// with the result "started" when the attempt begins and completed once when it ends, so a
// crash or a kill leaves a row that says the attempt never ended. A completed row is never
// changed again.
//
// The database runs in WAL mode with a busy time-out, so several processes and the parallel
// workers of one process (each with a connection of its own) all land their rows. Its
// schema version is kept in PRAGMA user_version; opening a database of an older version
// migrates it, one of a newer version is refused.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

// How an attempt ended; Started while it runs (or when it never ended).
enum class HistoryResult { Started, Updated, Already, Failed, Interrupted, Refused };

// "started", "updated", "already", "failed", "interrupted", "refused".
const char* HistoryResultText(HistoryResult result);

// One attempt. Texts that were not known are empty, numbers 0.
struct HistoryRow {
  int64_t id = 0;      // given by begin()
  std::string started; // UTC, ISO 8601 ("2026-12-13T07:12:45Z")
  std::string ended;   // empty while the attempt runs
  std::string host;    // the machine's host name
  std::string user;    // the user who ran the tool
  std::string tool_version;
  std::string operation; // "download", "update" or "recover"
  uint32_t serial = 0;   // the module's serial number
  std::string model;     // the module's model name
  std::string transport; // "USB", "TCP/IP", "RECOVER", "server"
  std::string place;     // USB bus and port path, address and port, serial port, server URL
  uint32_t router = 0;   // the serial number of the router it was reached through
  std::string version_before;
  uint32_t build_before = 0;
  std::string version_after;
  uint32_t build_after = 0;
  std::string file_name;   // the BIRD file
  std::string file_sha256; // of the file's bytes, 64 lower-case hexadecimal digits
  std::string key_id;      // of the key that signed the file; empty when unsigned
  HistoryResult result = HistoryResult::Started;
  std::string reason;  // why it failed, was refused or interrupted
  double seconds = 0;  // the attempt's duration
  std::string message; // the user's -l message
};

class UpdateHistory {
public:
  static constexpr const char* FILE_NAME = "history.db";
  // The schema this code writes; a database of an older version is migrated on opening.
  static constexpr int SCHEMA_VERSION = 1;
  // How long a statement waits for another writer before it gives up.
  static constexpr unsigned BUSY_TIMEOUT_MS = 5000;

  UpdateHistory();
  ~UpdateHistory();
  UpdateHistory(const UpdateHistory&) = delete;
  UpdateHistory& operator=(const UpdateHistory&) = delete;

  // Opens (creating when absent, migrating when older) the database at `path`. False with
  // the reason in `why` when it is damaged, locked past `busy_ms`, of a newer schema, or
  // cannot be created; the history is then closed.
  bool Open(const std::string& path, std::string* why, unsigned busy_ms = BUSY_TIMEOUT_MS);
  bool IsOpen() const { return db_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Writes `row` as a new row with the result "started" (its own result and end are not
  // used). Returns the new row's id, 0 on failure with the reason in `why`.
  int64_t begin(const HistoryRow& row, std::string* why);
  // Completes the row `id` once: its end, result, reason, duration and what is known only at
  // the end (serial number, model, place, versions and builds, file, key) are taken from `row`.
  // False, with the reason, when it fails or the row is not a started one (completed rows stay as
  // they are).
  bool finish(int64_t id, const HistoryRow& row, std::string* why);

  // The rows of module `serial` (0: of every module), newest first, at most `limit` (0: all).
  bool List(uint32_t serial, size_t limit, std::vector<HistoryRow>& rows, std::string* why);

  // The schema version of the open database (PRAGMA user_version); -1 when closed.
  int SchemaVersion();

  // The current time as UTC ISO 8601 text.
  static std::string NowText();

private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  bool migrate(std::string* why);

  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
};
