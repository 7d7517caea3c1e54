// The update history database: its creation and schema version, rows that begin "started"
// and are completed once, what a damaged, locked or newer database answers, and rows that
// several processes write at once.
#include "store/UpdateHistory.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using storetest::ScratchDir;

namespace {

// A connection of the test's own, beside the one under test.
struct RawDb {
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~RawDb() { sqlite3_close(db); }
  int exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return out;
  }
  sqlite3* db = nullptr;
};

HistoryRow Attempt(uint32_t serial, const char* operation = "update") {
  HistoryRow row;
  row.operation = operation;
  row.serial = serial;
  row.host = "bench";
  row.user = "tester";
  row.tool_version = "9.9.9";
  row.message = "rollout 12";
  return row;
}

std::string DbPath(const ScratchDir& dir) {
  return dir.path() + "/" + UpdateHistory::FILE_NAME;
}

TEST(UpdateHistory, OpeningMakesTheCurrentSchemaInWalMode) {
  ScratchDir dir;
  UpdateHistory history;
  std::string why;
  ASSERT_TRUE(history.Open(DbPath(dir), &why)) << why;
  EXPECT_EQ(history.SchemaVersion(), UpdateHistory::SCHEMA_VERSION);
  RawDb raw(DbPath(dir));
  EXPECT_EQ(raw.text("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(raw.text("PRAGMA user_version;"), std::to_string(UpdateHistory::SCHEMA_VERSION));
  // Opening again keeps what is there.
  ASSERT_GT(history.begin(Attempt(0x2181F0EE), &why), 0) << why;
  UpdateHistory again;
  ASSERT_TRUE(again.Open(DbPath(dir), &why)) << why;
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(again.List(0, 0, rows, &why)) << why;
  EXPECT_EQ(rows.size(), 1u);
}

// Databases the history cannot use: each gives a reason and no row is written.
TEST(UpdateHistory, UnusableDatabasesAreRefusedWithTheirReason) {
  // Each case makes its database in the scratch directory and returns its path.
  using Make = std::function<std::string(const std::string& dir, std::unique_ptr<RawDb>& holder)>;
  const struct {
    const char* name;
    Make make;
    const char* reason;
  } cases[] = {
      {"damaged",
       [](const std::string& dir, std::unique_ptr<RawDb>&) {
         const std::string path = dir + "/history.db";
         std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
         return path;
       },
       "not a database"},
      {"newer schema",
       [](const std::string& dir, std::unique_ptr<RawDb>&) {
         const std::string path = dir + "/history.db";
         RawDb(path).exec("PRAGMA user_version=" +
                          std::to_string(UpdateHistory::SCHEMA_VERSION + 1));
         return path;
       },
       "newer version"},
      {"locked past the time-out",
       [](const std::string& dir, std::unique_ptr<RawDb>& holder) {
         const std::string path = dir + "/history.db";
         UpdateHistory().Open(path, nullptr);
         holder = std::make_unique<RawDb>(path);
         holder->exec("BEGIN EXCLUSIVE;");
         return path;
       },
       "locked"},
      {"in a directory that does not exist",
       [](const std::string& dir, std::unique_ptr<RawDb>&) { return dir + "/missing/history.db"; },
       "unable to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::unique_ptr<RawDb> holder;
    const std::string path = c.make(dir.path(), holder);
    UpdateHistory history;
    std::string why;
    // Refused on opening, or (a lock that readers pass) on the first row.
    const bool written = history.Open(path, &why, 200) && history.begin(Attempt(1), &why) > 0;
    EXPECT_FALSE(written);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// A row is "started" from its beginning; a process that ends without completing it (a crash,
// a kill) leaves it so. A completed row is completed once and never changed again.
TEST(UpdateHistory, StartedRowSurvivesAndIsCompletedOnce) {
  ScratchDir dir;
  const std::string path = DbPath(dir);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UpdateHistory history;
    const bool begun = history.Open(path, nullptr) && history.begin(Attempt(0xA), nullptr) > 0;
    _exit(begun ? 0 : 1); // gone without completing the row, as a killed run is
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  UpdateHistory history;
  std::string why;
  ASSERT_TRUE(history.Open(path, &why)) << why;
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(history.List(0, 0, rows, &why)) << why;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, HistoryResult::Started);
  EXPECT_FALSE(rows[0].started.empty());
  EXPECT_TRUE(rows[0].ended.empty());
  EXPECT_EQ(rows[0].message, "rollout 12");

  HistoryRow end = Attempt(0xA);
  end.result = HistoryResult::Updated;
  end.model = "TS-USBC";
  end.version_before = "2.10.4";
  end.build_before = 20261212;
  end.version_after = "2.12.1";
  end.build_after = 4321;
  end.file_name = "/store/4321.bird";
  end.file_sha256 = std::string(64, 'a');
  end.seconds = 3.25;
  ASSERT_TRUE(history.finish(rows[0].id, end, &why)) << why;
  HistoryRow again = end;
  again.result = HistoryResult::Failed;
  again.reason = "late";
  EXPECT_FALSE(history.finish(rows[0].id, again, &why));
  EXPECT_NE(why.find("no started row"), std::string::npos) << why;

  rows.clear();
  ASSERT_TRUE(history.List(0xA, 0, rows, &why)) << why;
  ASSERT_EQ(rows.size(), 1u);
  const HistoryRow& row = rows[0];
  EXPECT_EQ(row.result, HistoryResult::Updated);
  EXPECT_FALSE(row.ended.empty());
  EXPECT_EQ(row.serial, 0xAu);
  EXPECT_EQ(row.model, "TS-USBC");
  EXPECT_EQ(row.version_before, "2.10.4");
  EXPECT_EQ(row.build_before, 20261212u);
  EXPECT_EQ(row.version_after, "2.12.1");
  EXPECT_EQ(row.build_after, 4321u);
  EXPECT_EQ(row.file_sha256, std::string(64, 'a'));
  EXPECT_EQ(row.reason, "");
  EXPECT_DOUBLE_EQ(row.seconds, 3.25);
  EXPECT_EQ(row.user, "tester");
  EXPECT_EQ(row.tool_version, "9.9.9");
}

// Processes writing at once all land their rows; the list is newest first and filters by
// module.
TEST(UpdateHistory, RowsOfSeveralProcessesAllLand) {
  ScratchDir dir;
  const std::string path = DbPath(dir);
  constexpr int kProcesses = 4, kRows = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      UpdateHistory history;
      if (!history.Open(path, nullptr)) _exit(1);
      for (int i = 0; i < kRows; ++i) {
        HistoryRow row = Attempt(0x100 + p);
        const int64_t id = history.begin(row, nullptr);
        row.result = HistoryResult::Failed;
        row.reason = "row " + std::to_string(i);
        if (id == 0 || !history.finish(id, row, nullptr)) _exit(2);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  UpdateHistory history;
  std::string why;
  ASSERT_TRUE(history.Open(path, &why)) << why;
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(history.List(0, 0, rows, &why)) << why;
  EXPECT_EQ(rows.size(), size_t(kProcesses * kRows));
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_GT(rows[i - 1].id, rows[i].id);
  rows.clear();
  ASSERT_TRUE(history.List(0x102, 3, rows, &why)) << why;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].reason, "row 9");
  for (const HistoryRow& row : rows)
    EXPECT_EQ(row.serial, 0x102u);
}

} // namespace
