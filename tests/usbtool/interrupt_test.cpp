// Interrupting the tool through the binary on the emulated bus: a signal sent at a given step
// of a module's upgrade (the module sees the step before it answers it, so the tool is
// waiting for that very answer) stops the updates at their next safe point. The modules'
// memory shows what was left, and the summary, the JSON document and the exit status say
// the same. A command that fails with --json still prints one JSON document.
#include "store/BirdFile.h"
#include "store/UpdateHistory.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "tests/usb/UsbSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using usbtest::serialText;

constexpr uint8_t kSum = 4, kWrite = 5;

// Two firmware blocks (the first of three 1024-byte chunks) after one loader block.
bool writeBird(const fs::path& path, uint32_t build) {
  test_bird::PeerBird bird;
  bird.build = std::to_string(build);
  bird.version = "2.12.1";
  bird.model = "TS-USBC";
  bird.loader_bytes = 600;
  bird.firmware_bytes = 3064;
  bird.second_bytes = 1200;
  return !test_bird::writePeerBird(path, bird).empty();
}

// The firmware blocks of `path` as module `serial` holds them once written whole.
std::map<uint32_t, simmodule::Bytes> expectedMemory(const std::string& path, uint32_t serial) {
  BirdFile file(path.c_str());
  EXPECT_TRUE(file.ReplaceSerialNumber(serial));
  std::map<uint32_t, simmodule::Bytes> out;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    out[block.address] = simmodule::Bytes(block.data + 4, block.data + block.length);
  return out;
}

// Reads a --json document: prints "error STATUS MESSAGE" (or "error none"), then for a fleet
// "counts UPDATED FAILED SKIPPED INTERRUPTED" and per module "SERIAL|RESULT|LEFT_IN|NEXT",
// for a single update "update SERIAL|RESULT|LEFT_IN|NEXT".
const char* kFacts = R"(
import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
e = d.get("error")
print("error none" if e is None else "error %d %s" % (e["status"], e["message"]))
def row(m):
    return "|".join(str(m.get(k)) for k in ["serial", "result", "left_in", "next"])
if "modules" in d:
    print("counts", d["updated"], d["failed"], d["skipped"], d["interrupted"])
    for m in d["modules"]:
        print(row(m))
elif "result" in d:
    print("update", row(d))
)";

class Interrupt : public usbtest::UsbRackTest {
protected:
  // Runs the tool; the module steps seen by `act` may signal it through `pid_`.
  ToolResult run(const std::vector<std::string>& args) {
    return RunUpdater(UPDATER_EXE, args, home_.string(), "", 120, {},
                      [this](pid_t pid) { pid_.store(pid); });
  }

  // A module whose upgrade sends `signal` to the tool at the first `count` times it sees
  // `option` in the given stage (the loader running or not). Only the first module of a run
  // to get there signals.
  void addSignalling(uint32_t serial, uint8_t option, bool inLoader, int signal, int count = 1) {
    simmodule::RackModule module;
    auto seen = std::make_shared<int>(0);
    module.upgradeStep = [this, option, inLoader, signal, count, seen, serial](uint8_t step,
                                                                               bool loader) {
      if (step != option || loader != inLoader || *seen >= count) return;
      uint32_t none = 0;
      if (*seen == 0 && !signaller_.compare_exchange_strong(none, serial)) return;
      ++*seen;
      sent_.store(true);
      if (pid_.load() > 0) kill(pid_.load(), signal);
    };
    addModule(serial, module);
  }

  fs::path storeBuild(uint32_t serial, uint32_t build) {
    const fs::path dir = home_ / "updater" / serialText(serial);
    fs::create_directories(dir);
    const fs::path file = dir / (std::to_string(build) + ".bird");
    EXPECT_TRUE(writeBird(file, build));
    std::ofstream(dir / ".settings") << "LATEST_DOWNLOAD=" << build << ".bird\n";
    return file;
  }

  std::vector<std::string> facts(const std::string& document) {
    const std::string path = (home_ / "run.json").string();
    std::ofstream(path, std::ios::binary) << document;
    const ToolResult read = RunTool({"/usr/bin/python3", "-c", kFacts, path});
    EXPECT_EQ(read.status, 0) << read.err << document;
    std::vector<std::string> lines;
    std::istringstream in(read.out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  ScratchDir scratch_;
  const fs::path home_{scratch_.path()};
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> sent_{false};
  std::atomic<uint32_t> signaller_{0}; // the module that signals in this run
};

// SIGINT while the first module to reach its firmware stage waits for its first WRITE: that
// module finishes the block in flight and stays in its loader with that block alone; the
// other one under way stops at its own next safe point; the third is never started. The
// JSON document names each one with what it was left in, and the run ends with 130.
TEST_F(Interrupt, FleetStopsAfterTheBlockInFlightAndSaysWhatEachModuleWasLeftIn) {
  const uint32_t serials[] = {0x44000001, 0x44000002, 0x44000003};
  std::map<uint32_t, fs::path> files;
  for (uint32_t serial : serials) {
    addSignalling(serial, kWrite, true, SIGINT);
    files[serial] = storeBuild(serial, 7000);
  }

  const ToolResult result = run({"-U", "--all", "--jobs", "2", "-b", "7000", "--json"});
  ASSERT_TRUE(sent_.load()) << result.err;
  EXPECT_EQ(result.status, 130) << result.out << result.err;
  const std::vector<std::string> lines = facts(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[0].rfind("error 130 interrupted by SIGINT", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "counts 0 0 0 3");

  size_t inLoader = 0, notStarted = 0;
  for (size_t i = 0; i < 3; ++i) {
    const std::string serial = serialText(serials[i]);
    SCOPED_TRACE(serial);
    std::string row;
    for (const std::string& line : lines)
      if (line.rfind(serial + "|", 0) == 0) row = line;
    const simmodule::UpgradePersona& module = rack_->upgrade(i);
    EXPECT_EQ(rack_->report(i).reboots, 0);
    const auto memory = module.memory();
    const auto whole = expectedMemory(files[serials[i]].string(), serials[i]);
    if (module.loaderRunning()) {
      ++inLoader;
      EXPECT_EQ(row, serial + "|interrupted|loader|left in its loader: run -U -d " + serial +
                         " again, or -U -t RECOVER");
      // Never the whole firmware, and every block there is written whole.
      EXPECT_LT(memory.size(), whole.size());
      for (const auto& [address, bytes] : memory)
        EXPECT_EQ(bytes, whole.at(address)) << address;
    } else {
      EXPECT_TRUE(memory.empty());
      EXPECT_EQ(row.rfind(serial + "|interrupted|firmware|", 0), 0u) << row;
      if (row.find("not started") != std::string::npos) ++notStarted;
    }
  }
  // The module that signalled was in its loader and kept exactly the block in flight.
  EXPECT_GE(inLoader, 1u);
  EXPECT_EQ(notStarted, 1u);
  bool exactlyFirst = false;
  for (size_t i = 0; i < 3; ++i)
    exactlyFirst = exactlyFirst || rack_->upgrade(i).memory().size() == 1;
  EXPECT_TRUE(exactlyFirst);
  EXPECT_NE(result.err.find("Interrupted: finishing the block in flight"), std::string::npos)
      << result.err;
  // Nothing is recorded as transferred.
  for (uint32_t serial : serials)
    EXPECT_EQ(ReadFile((home_ / "updater" / serialText(serial) / ".settings").string()),
              "LATEST_DOWNLOAD=7000.bird\n");
}

// A single -U, signalled at a given step: before LOAD the module keeps its firmware and
// memory untouched; in the firmware stage it stays in its loader with the block in flight;
// a second SIGINT ends the run at once. The exit status is 128 + the signal.
TEST_F(Interrupt, SingleUpdateSaysWhatItLeftItsModuleIn) {
  const struct Case {
    const char* name;
    uint8_t option;
    bool inLoader;
    int signal;
    int count;
    int status;
    size_t blocks; // firmware blocks in the module's memory afterwards
    const char* said;
  } cases[] = {
      {"sigint-before-load", kSum, false, SIGINT, 1, 130, 0,
       "interrupted, stopped before its loader started: its firmware is untouched"},
      {"sigterm-in-firmware", kWrite, true, SIGTERM, 1, 143, 1,
       "interrupted, left in its loader: run -U -d %s again, or -U -t RECOVER"},
      {"second-sigint", kWrite, true, SIGINT, 2, 130, 0, "Interrupted again: ending at once"},
  };
  uint32_t serial = 0x55000001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t index = rack_->size();
    sent_.store(false);
    signaller_.store(0);
    addSignalling(serial, c.option, c.inLoader, c.signal, c.count);
    const fs::path file = storeBuild(serial, 8000 + index);
    const std::string text = serialText(serial);

    const ToolResult result = run({"-U", "-d", text, "-b", std::to_string(8000 + index)});
    EXPECT_TRUE(sent_.load());
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    char said[160];
    std::snprintf(said, sizeof said, c.said, text.c_str());
    EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    const simmodule::UpgradePersona& module = rack_->upgrade(index);
    EXPECT_EQ(module.loaderRunning(), c.inLoader);
    EXPECT_EQ(rack_->report(index).reboots, 0);
    const auto memory = module.memory();
    if (c.count == 1) {
      EXPECT_EQ(memory.size(), c.blocks);
      const auto whole = expectedMemory(file.string(), serial);
      for (const auto& [address, bytes] : memory)
        EXPECT_EQ(bytes, whole.at(address)) << address;
    }
    // The update's row in the history ends as interrupted, with what was left; a run ended at
    // once by the second SIGINT leaves its row as started, which says the same.
    UpdateHistory history;
    std::vector<HistoryRow> rows;
    std::string why;
    ASSERT_TRUE(history.Open((home_ / "updater" / UpdateHistory::FILE_NAME).string(), &why) &&
                history.List(serial, 0, rows, &why))
        << why;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, c.count == 1 ? HistoryResult::Interrupted : HistoryResult::Started);
    if (c.count == 1) {
      EXPECT_NE(std::string(said).find(rows[0].reason), std::string::npos) << rows[0].reason;
    }
    ++serial;
  }
}

// A command that fails with --json prints one JSON document all the same, with "error"
// holding the exit status and the first error line; standard error keeps the human lines.
TEST_F(Interrupt, FailedCommandsPrintOneJsonDocumentWithTheError) {
  const struct {
    std::vector<std::string> args;
    const char* fact; // a line of the document's facts
    const char* message;
  } cases[] = {
      {{"-U", "-d", "66000001", "-b", "123", "--json"},
       "update 66000001|failed|None|None",
       "Failed to load bird file"},
      {{"-B", "--json"}, nullptr, "Error must supply a serial number for the List Builds command"},
      {{"-U", "--all", "--json"}, "counts 0 0 0 0", "No modules found to update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<std::string> lines = facts(result.out);
    ASSERT_FALSE(lines.empty()) << result.out;
    EXPECT_EQ(lines[0], std::string("error 1 ") + c.message) << result.out;
    if (c.fact != nullptr) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.fact), lines.end()) << result.out;
    }
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

} // namespace
