// The update history through the tool's binary on the emulated USB bus: an update leaves one
// row with the versions before and after and the -l message; two updates run at once on one
// store both land their rows; a damaged history.db is named in a warning and the update goes
// on, the fleet's JSON summary saying the record is missing.
#include "store/FileDigest.h"
#include "store/UpdateHistory.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "tests/support/UsbHost.h"
#include "tests/usb/UsbSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x2181F0EE;

std::string SerialText(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// A BIRD file for module `serial` with a serial number word for the tool to fill in.
bool WriteBird(const fs::path& path, uint32_t serial, const std::string& build,
               const std::string& version) {
  test_bird::PeerBird bird;
  bird.build = build;
  bird.version = version;
  bird.serial = SerialText(serial);
  bird.firmware_bytes = 5064;
  return !test_bird::writePeerBird(path, bird).empty();
}

// Prints "field|field|..." of every attempt of a --history --json document, one per line.
const char* kAttemptFacts = R"(
import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
for a in d["attempts"]:
    print("|".join(str(a[k]) for k in ["operation", "serial", "transport", "version_before",
        "build_before", "version_after", "build_after", "result", "message", "sha256"]))
)";

class History : public usbtest::UsbRackTest {
protected:
  ToolResult run(const std::vector<std::string>& args) {
    return RunUpdater(UPDATER_EXE, args, home_.string(), "", 150);
  }

  std::string historyPath() const {
    return (home_ / "updater" / UpdateHistory::FILE_NAME).string();
  }

  std::vector<HistoryRow> rows() {
    UpdateHistory history;
    std::vector<HistoryRow> out;
    std::string why;
    EXPECT_TRUE(history.Open(historyPath(), &why) && history.List(0, 0, out, &why)) << why;
    return out;
  }

  ScratchDir scratch_;
  const fs::path home_{scratch_.path()};
};

TEST_F(History, AnUpdateLeavesOneRowWithItsVersionsAndMessage) {
  addModule(kSerial);
  const fs::path file = home_ / "new.bird";
  ASSERT_TRUE(WriteBird(file, kSerial, "4321", "2.12.1"));
  const ToolResult result =
      run({"-U", "-d", SerialText(kSerial), "-f", file.string(), "-l", "bench rollout 7"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  const ToolResult json = run({"--history", "--json", "-d", SerialText(kSerial)});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string path = (home_ / "history.json").string();
  std::ofstream(path, std::ios::binary) << json.out;
  const ToolResult facts = RunTool({"/usr/bin/python3", "-c", kAttemptFacts, path});
  ASSERT_EQ(facts.status, 0) << facts.err << json.out;
  EXPECT_EQ(facts.out, "update|2181F0EE|USB|2.10.4|20261212|2.12.1|4321|updated|bench rollout 7|" +
                           FileSha256Hex(file.string()) + "\n");

  const std::vector<HistoryRow> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].file_name, file.string());
  EXPECT_EQ(stored[0].model, "TS-USBC");
  EXPECT_NE(stored[0].place.find("USB bus"), std::string::npos) << stored[0].place;
  EXPECT_FALSE(stored[0].ended.empty());
  EXPECT_TRUE(stored[0].key_id.empty());

  const ToolResult table = run({"--history"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Update history: 1 attempts"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("2181F0EE  update     2.10.4       2.12.1       4321        updated"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("bench rollout 7"), std::string::npos) << table.out;
}

// Two processes update two modules of one store at the same time: both rows land, and
// neither run meets a locked history.
TEST_F(History, TwoUpdatesAtOnceOnOneStoreBothLandTheirRows) {
  const uint32_t serials[] = {kSerial, 0x0BADF00D};
  std::vector<fs::path> files;
  for (uint32_t serial : serials) {
    addModule(serial);
    files.push_back(home_ / (SerialText(serial) + ".bird"));
    ASSERT_TRUE(WriteBird(files.back(), serial, "4321", "2.12.1"));
  }
  std::vector<std::future<ToolResult>> runs;
  for (size_t i = 0; i < 2; ++i)
    runs.push_back(std::async(std::launch::async, [this, &files, &serials, i] {
      return run({"-U", "-d", SerialText(serials[i]), "-f", files[i].string()});
    }));
  for (auto& run : runs) {
    const ToolResult result = run.get();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("update history"), std::string::npos) << result.err;
  }
  const std::vector<HistoryRow> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  for (const HistoryRow& row : stored) {
    EXPECT_EQ(row.result, HistoryResult::Updated) << SerialText(row.serial) << " " << row.reason;
    EXPECT_EQ(row.build_after, 4321u);
  }
  EXPECT_NE(stored[0].serial, stored[1].serial);
}

// A damaged history is named with the reason; the update itself goes on and succeeds, and the
// fleet's summary says the module's record is missing.
TEST_F(History, ADamagedHistoryIsNamedAndTheUpdateGoesOn) {
  addModule(kSerial);
  const fs::path file = home_ / "new.bird";
  ASSERT_TRUE(WriteBird(file, kSerial, "4321", "2.12.1"));
  fs::create_directories(home_ / "updater");
  const std::string junk(4096, 'J');
  std::ofstream(historyPath(), std::ios::binary) << junk;

  const ToolResult result = run({"-U", "--all", "-f", file.string(), "--json"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.err.find("Warning: the update history " + historyPath() +
                            " has no record of this update: file is not a database"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("\"result\":\"updated\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"history\":\"missing\""), std::string::npos) << result.out;
  std::ifstream kept(historyPath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), junk);

  const ToolResult listed = run({"--history"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find("Could not read the update history " + historyPath()),
            std::string::npos)
      << listed.err;
}

} // namespace
