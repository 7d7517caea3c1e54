/*
 * Keeps the history of update attempts in one SQLite connection per UpdateHistory object. Open
 * connects, switches the file to WAL and calls migrate, which brings the file to SCHEMA_VERSION
 * inside one write transaction by running kMigrations steps. Every other call needs an open
 * connection and otherwise fails with "the history is not open". begin inserts a row whose result
 * is "started" and returns its id, finish completes that id once, and List reads rows back in the
 * column order of kColumns. Serial numbers are stored as eight hexadecimal digits and turned back
 * into numbers on reading.
 */
#include "store/UpdateHistory.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

// A prepared statement, finalised when it goes out of scope.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The database's own words for its last error, e.g. "database is locked".
std::string Reason(sqlite3* db, int code) {
  // sqlite3_errmsg describes the connection's last error; without a connection only the code's
  // generic text is left.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return text != nullptr ? text : sqlite3_errstr(code);
}

// Stores `text` when the caller asked for a reason and always returns false, so callers can write
// `return Fail(...)` or `ok || Fail(...)`; in a function returning int64_t that false becomes 0.
bool Fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

// sqlite3_exec runs every statement in `sql` in turn, which lets one migration string hold both a
// CREATE TABLE and a CREATE INDEX.
bool Exec(sqlite3* db, const char* sql, std::string* why) {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return code == SQLITE_OK || Fail(why, Reason(db, code));
}

// On failure the reason goes to `why` and the returned pointer is empty, which callers test with
// !statement.
Statement Prepare(sqlite3* db, const char* sql, std::string* why) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (code != SQLITE_OK) Fail(why, Reason(db, code));
  return Statement(raw);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so temporaries such as the results of
  // NowText() or SerialText() may be destroyed right after binding.
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // A NULL column comes back as an empty string rather than a null pointer.
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Serial numbers are kept as the text every other part of the tool shows ("%08X").
std::string SerialText(uint32_t serial) {
  // 0 means unknown and is stored as '', which finish's CASE WHEN ... = '' treats as "keep the
  // earlier value"; for example 0x1A2B becomes "00001A2B".
  if (serial == 0) return "";
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

uint32_t SerialNumber(const std::string& text) {
  // Reads the text as hexadecimal: "00001A2B" gives 0x1A2B, and '' gives 0, so an unknown serial
  // round-trips as 0.
  return text.empty() ? 0 : static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
}

// One step per schema version: step i brings a database of version i to version i + 1.
// A later version appends its step (ALTER TABLE ... ADD COLUMN, a new index, ...).
const char* const kMigrations[] = {
    "CREATE TABLE attempts ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started TEXT NOT NULL, ended TEXT NOT NULL DEFAULT '',"
    " host TEXT NOT NULL DEFAULT '', user TEXT NOT NULL DEFAULT '',"
    " tool_version TEXT NOT NULL DEFAULT '', operation TEXT NOT NULL,"
    " serial TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',"
    " transport TEXT NOT NULL DEFAULT '', place TEXT NOT NULL DEFAULT '',"
    " router TEXT NOT NULL DEFAULT '',"
    " version_before TEXT NOT NULL DEFAULT '', build_before INTEGER NOT NULL DEFAULT 0,"
    " version_after TEXT NOT NULL DEFAULT '', build_after INTEGER NOT NULL DEFAULT 0,"
    " file_name TEXT NOT NULL DEFAULT '', file_sha256 TEXT NOT NULL DEFAULT '',"
    " key_id TEXT NOT NULL DEFAULT '', result TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '',"
    " seconds REAL NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX attempts_serial ON attempts(serial, id);",
};
// Adding a step to kMigrations without raising SCHEMA_VERSION, or the reverse, stops the build.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == UpdateHistory::SCHEMA_VERSION,
              "one migration step per schema version");

// The order here must match the position-by-position column reads in List.
const char kColumns[] =
    "id, started, ended, host, user, tool_version, operation, serial, model, transport, place, "
    "router, version_before, build_before, version_after, build_after, file_name, file_sha256, "
    "key_id, result, reason, seconds, message";

// Text matching none of the finished results, including "started" itself, reads back as Started.
HistoryResult ResultFromText(const std::string& text) {
  for (HistoryResult result :
       {HistoryResult::Updated, HistoryResult::Already, HistoryResult::Failed,
        HistoryResult::Interrupted, HistoryResult::Refused})
    if (text == HistoryResultText(result)) return result;
  return HistoryResult::Started;
}

} // namespace

// Started has no text of its own in the switch: it leaves the switch and gets "started" below, the
// same text begin writes and finish's WHERE looks for.
const char* HistoryResultText(HistoryResult result) {
  switch (result) {
  case HistoryResult::Started:
    break;
  case HistoryResult::Updated:
    return "updated";
  case HistoryResult::Already:
    return "already";
  case HistoryResult::Failed:
    return "failed";
  case HistoryResult::Interrupted:
    return "interrupted";
  case HistoryResult::Refused:
    return "refused";
  }
  return "started";
}

void UpdateHistory::Closer::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

UpdateHistory::UpdateHistory() = default;
UpdateHistory::~UpdateHistory() = default;

// gmtime_r gives UTC whatever the local zone is; if it fails the text stays empty.
std::string UpdateHistory::NowText() {
  const time_t now = time(nullptr);
  struct tm utc;
  char text[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool UpdateHistory::Open(const std::string& path, std::string* why, unsigned busy_ms) {
  // Closes any connection from an earlier Open before starting again; path_ is kept even when this
  // Open fails.
  db_.reset();
  path_ = path;
  sqlite3* raw = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owning the handle at once means every early return closes it, also when sqlite3_open_v2 failed
  // but still handed back a handle.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (code != SQLITE_OK) return Fail(why, Reason(raw, code));
  sqlite3_extended_result_codes(raw, 1);
  // Each statement then waits up to busy_ms for a lock held by another writer before failing with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(raw, static_cast<int>(busy_ms));
  db_ = std::move(db);
  // WAL lets readers and one writer at a time work side by side; the mode stays with the file.
  // While another process creates the database or switches it to WAL, SQLite answers "database
  // is locked" at once, without waiting through the busy time-out (the switch cannot wait on a
  // lock the other side may need): such a start is tried again until the time-out has passed.
  using Clock = std::chrono::steady_clock;
  // Retry schedule: pauses of 1, 2, 4, 8, 16 and 32 ms, then 50 ms each, until the next pause
  // would pass the deadline; with the default 5000 ms that is about a hundred tries.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(busy_ms);
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (Exec(db_.get(), "PRAGMA journal_mode=WAL;", why) && migrate(why)) return true;
    // The low 8 bits of an extended code are its primary code, so every extended form of
    // SQLITE_BUSY counts as busy; any other failure ends the loop at once.
    const bool busy = (sqlite3_extended_errcode(db_.get()) & 0xFF) == SQLITE_BUSY;
    if (!busy || Clock::now() + pause > deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Every failure drops the connection, so IsOpen() is false after a false return.
  db_.reset();
  return false;
}

// Returns true with nothing written when the file is already current; otherwise all steps run in
// one transaction, so a failing step leaves the file at its old version.
bool UpdateHistory::migrate(std::string* why) {
  sqlite3* db = db_.get();
  // A database of this version needs no write: parallel workers opening it do not queue.
  if (SchemaVersion() == SCHEMA_VERSION) return true;
  // The version is read again inside the write transaction: two processes creating the
  // database at once create it once.
  if (!Exec(db, "BEGIN IMMEDIATE;", why)) return false;
  // A brand-new file reports user_version 0, so version 0 runs kMigrations[0] (the attempts table
  // and its index) and then sets user_version to 1.
  const int version = SchemaVersion();
  bool ok = true;
  if (version < 0) {
    ok = Fail(why, "cannot read the schema version");
  } else if (version > SCHEMA_VERSION) {
    ok = Fail(why, "written by a newer version of the tool (schema " + std::to_string(version) +
                       ", this one knows " + std::to_string(SCHEMA_VERSION) + ")");
  }
  // Runs nothing when the version is already current, for example when another process completed
  // the migration between the first read and BEGIN IMMEDIATE.
  for (int step = version; ok && step < SCHEMA_VERSION; ++step)
    ok = Exec(db, kMigrations[step], why);
  // user_version is written only when a step ran, so a database found current under the lock is
  // committed unchanged.
  if (ok && version < SCHEMA_VERSION)
    ok = Exec(db, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION) + ";").c_str(), why);
  if (ok) return Exec(db, "COMMIT;", why);
  // The ROLLBACK's own result is ignored: `why` keeps the reason of the step that failed.
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return false;
}

int UpdateHistory::SchemaVersion() {
  if (!db_) return -1;
  // No `why` is passed: a failure shows only as the -1 result.
  Statement statement = Prepare(db_.get(), "PRAGMA user_version;", nullptr);
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(statement.get(), 0);
}

int64_t UpdateHistory::begin(const HistoryRow& row, std::string* why) {
  if (!db_) return Fail(why, "the history is not open");
  // The result is the literal 'started' in the SQL, so row.result and row.ended are never read
  // here.
  Statement statement = Prepare(
      db_.get(),
      "INSERT INTO attempts (started, host, user, tool_version, operation, serial, model, "
      "transport, place, router, version_before, build_before, file_name, file_sha256, key_id, "
      "result, message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, 'started', ?16);",
      why);
  if (!statement) return 0;
  sqlite3_stmt* s = statement.get();
  // An empty start time is filled with the current UTC time.
  BindText(s, 1, row.started.empty() ? NowText() : row.started);
  BindText(s, 2, row.host);
  BindText(s, 3, row.user);
  BindText(s, 4, row.tool_version);
  BindText(s, 5, row.operation);
  BindText(s, 6, SerialText(row.serial));
  BindText(s, 7, row.model);
  BindText(s, 8, row.transport);
  BindText(s, 9, row.place);
  BindText(s, 10, SerialText(row.router));
  BindText(s, 11, row.version_before);
  sqlite3_bind_int64(s, 12, row.build_before);
  BindText(s, 13, row.file_name);
  BindText(s, 14, row.file_sha256);
  BindText(s, 15, row.key_id);
  BindText(s, 16, row.message);
  const int code = sqlite3_step(s);
  if (code != SQLITE_DONE) return Fail(why, Reason(db_.get(), code));
  // The connection is opened with SQLITE_OPEN_NOMUTEX and each worker has its own, so this is the
  // id of the row the statement above just inserted.
  return sqlite3_last_insert_rowid(db_.get());
}

bool UpdateHistory::finish(int64_t id, const HistoryRow& row, std::string* why) {
  if (!db_) return Fail(why, "the history is not open");
  // What was learnt only during the attempt replaces what begin() wrote; a field still not
  // known keeps what it had.
  Statement statement =
      Prepare(db_.get(),
              "UPDATE attempts SET ended = ?2, result = ?3, reason = ?4, seconds = ?5,"
              " model = CASE WHEN ?6 = '' THEN model ELSE ?6 END,"
              " transport = CASE WHEN ?7 = '' THEN transport ELSE ?7 END,"
              " place = CASE WHEN ?8 = '' THEN place ELSE ?8 END,"
              " router = CASE WHEN ?9 = '' THEN router ELSE ?9 END,"
              " version_before = CASE WHEN ?10 = '' THEN version_before ELSE ?10 END,"
              " build_before = CASE WHEN ?11 = 0 THEN build_before ELSE ?11 END,"
              " version_after = ?12, build_after = ?13,"
              " file_name = CASE WHEN ?14 = '' THEN file_name ELSE ?14 END,"
              " file_sha256 = CASE WHEN ?15 = '' THEN file_sha256 ELSE ?15 END,"
              " key_id = CASE WHEN ?16 = '' THEN key_id ELSE ?16 END,"
              " serial = CASE WHEN ?17 = '' THEN serial ELSE ?17 END"
              " WHERE id = ?1 AND result = 'started';",
              why);
  if (!statement) return false;
  sqlite3_stmt* s = statement.get();
  sqlite3_bind_int64(s, 1, id);
  // An empty end time is filled with the current UTC time.
  BindText(s, 2, row.ended.empty() ? NowText() : row.ended);
  BindText(s, 3, HistoryResultText(row.result));
  BindText(s, 4, row.reason);
  sqlite3_bind_double(s, 5, row.seconds);
  BindText(s, 6, row.model);
  BindText(s, 7, row.transport);
  BindText(s, 8, row.place);
  // A router of 0 becomes '' and so keeps the router begin stored; a build_before of 0 likewise
  // keeps its stored value, while version_after and build_after are always overwritten.
  BindText(s, 9, SerialText(row.router));
  BindText(s, 10, row.version_before);
  sqlite3_bind_int64(s, 11, row.build_before);
  BindText(s, 12, row.version_after);
  sqlite3_bind_int64(s, 13, row.build_after);
  BindText(s, 14, row.file_name);
  BindText(s, 15, row.file_sha256);
  BindText(s, 16, row.key_id);
  BindText(s, 17, SerialText(row.serial));
  const int code = sqlite3_step(s);
  if (code != SQLITE_DONE) return Fail(why, Reason(db_.get(), code));
  // Only a row still marked 'started' matches, so zero changes means the id is unknown or was
  // already completed; a second finish therefore fails and leaves the row untouched.
  if (sqlite3_changes(db_.get()) != 1)
    return Fail(why, "no started row " + std::to_string(id) + " to complete");
  return true;
}

bool UpdateHistory::List(uint32_t serial, size_t limit, std::vector<HistoryRow>& rows,
                         std::string* why) {
  if (!db_) return Fail(why, "the history is not open");
  // The limit is written into the SQL as digits, not bound; serial 0x1A2B with limit 5 gives "...
  // WHERE serial = ?1 ORDER BY id DESC LIMIT 5;".
  std::string sql = std::string("SELECT ") + kColumns + " FROM attempts" +
                    (serial != 0 ? " WHERE serial = ?1" : "") + " ORDER BY id DESC" +
                    (limit != 0 ? " LIMIT " + std::to_string(limit) : "") + ";";
  Statement statement = Prepare(db_.get(), sql.c_str(), why);
  if (!statement) return false;
  sqlite3_stmt* s = statement.get();
  // The serial is bound in the same "%08X" text begin wrote, so the match is a text comparison.
  if (serial != 0) BindText(s, 1, SerialText(serial));
  int code = SQLITE_ROW;
  // Rows are appended without clearing `rows`; after a failure part-way, the rows read so far stay
  // in it.
  while ((code = sqlite3_step(s)) == SQLITE_ROW) {
    HistoryRow row;
    int c = 0;
    row.id = sqlite3_column_int64(s, c++);
    row.started = ColumnText(s, c++);
    row.ended = ColumnText(s, c++);
    row.host = ColumnText(s, c++);
    row.user = ColumnText(s, c++);
    row.tool_version = ColumnText(s, c++);
    row.operation = ColumnText(s, c++);
    row.serial = SerialNumber(ColumnText(s, c++));
    row.model = ColumnText(s, c++);
    row.transport = ColumnText(s, c++);
    row.place = ColumnText(s, c++);
    row.router = SerialNumber(ColumnText(s, c++));
    row.version_before = ColumnText(s, c++);
    // Build numbers are stored as 64-bit integers and narrowed back to uint32_t.
    row.build_before = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
    row.version_after = ColumnText(s, c++);
    row.build_after = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
    row.file_name = ColumnText(s, c++);
    row.file_sha256 = ColumnText(s, c++);
    row.key_id = ColumnText(s, c++);
    row.result = ResultFromText(ColumnText(s, c++));
    row.reason = ColumnText(s, c++);
    row.seconds = sqlite3_column_double(s, c++);
    row.message = ColumnText(s, c++);
    rows.push_back(std::move(row));
  }
  return code == SQLITE_DONE || Fail(why, Reason(db_.get(), code));
}
