// "-U --all" through the binary: every module on the emulated bus updated at once, each with
// its own build and its own serial number in its image, failures kept to their module, and
// one summary (a table, or one JSON document) at the end.
#include "store/BirdFile.h"
#include "store/UpdateHistory.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "tests/usb/UsbSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using usbtest::serialText;

// A BIRD file for `model` ("TS-USBC", "TS-IO4") made by the peer's writer, its firmware
// naming itself, with a serial number word for the tool to fill in. False when the writer
// failed.
bool writeBird(const fs::path& path, const std::string& model, uint32_t build,
               const std::string& version) {
  test_bird::PeerBird bird;
  bird.build = std::to_string(build);
  bird.version = version;
  bird.model = model;
  bird.loader_bytes = 600;
  bird.firmware_bytes = 3064;
  bird.second_bytes = 1200;
  return !test_bird::writePeerBird(path, bird).empty();
}

// The update server's entry for module `serial`: `build` (of version 2.12.1) is its only and
// current build; with `firmware`, the version the server tells the module to run too.
std::string serverEntry(uint32_t serial, uint32_t build, bool firmware) {
  const std::string number = std::to_string(build);
  return "\"" + serialText(serial) + "\": {\"builds\": {\"" + number +
         "\": \"2.12.1\"}, \"current\": \"" + number + "\"" +
         (firmware ? ", \"firmware\": \"2.12.1\"}" : "}");
}

// The firmware blocks of `path` as module `serial` must hold them, its serial number put in.
std::map<uint32_t, simmodule::Bytes> expectedMemory(const std::string& path, uint32_t serial) {
  BirdFile file(path.c_str());
  EXPECT_TRUE(file.ReplaceSerialNumber(serial));
  std::map<uint32_t, simmodule::Bytes> out;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    out[block.address] = simmodule::Bytes(block.data + 4, block.data + block.length);
  return out;
}

// The summary row of a module, split into its columns: serial, model, before, after, build,
// result, seconds, and the reason (the rest of the line). Empty when there is none.
std::vector<std::string> summaryRow(const std::string& out, uint32_t serial) {
  std::istringstream in(out);
  std::string line;
  const std::string start = "    " + serialText(serial) + "  ";
  while (std::getline(in, line)) {
    if (line.compare(0, start.size(), start) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> row(7);
    for (std::string& word : row)
      words >> word;
    std::string reason;
    std::getline(words, reason);
    const size_t text = reason.find_first_not_of(' ');
    row.push_back(text == std::string::npos ? std::string() : reason.substr(text));
    if (!row[6].empty()) return row;
  }
  return {};
}

// The plan row of a module (--dry-run), split into its columns: serial, model, version, the
// build it runs, the build it would get, the action, and the reason (the rest of the line).
std::vector<std::string> planRow(const std::string& out, uint32_t serial) {
  std::istringstream in(out);
  const std::string start = "    " + serialText(serial) + "  ";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, start.size(), start) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> row(6);
    for (std::string& word : row)
      words >> word;
    std::string reason;
    std::getline(words, reason);
    const size_t text = reason.find_first_not_of(' ');
    row.push_back(text == std::string::npos ? std::string() : reason.substr(text));
    return row;
  }
  return {};
}

// Reads a fleet --json document; prints the counts as "updated failed skipped" and then
// "serial|model|before|after|build|result|reason" per module.
const char* kFleetFacts = R"(
import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
print(d["updated"], d["failed"], d["skipped"])
for m in d["modules"]:
    assert isinstance(m["seconds"], float)
    print("|".join(str(m[k]) for k in
          ["serial", "model", "version_before", "version_after", "build", "result", "reason"]))
)";

// Reads a plan (--dry-run --json); prints the counts as "update already skip error" and then
// "serial|version|build_now|build|action|reason" per module.
const char* kPlanFacts = R"(
import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
assert d["dry_run"] is True
print(d["update"], d["already"], d["skip"], d["error"])
for m in d["modules"]:
    print("|".join(str(m[k]) for k in
          ["serial", "version", "build_now", "build", "action", "reason"]))
)";

// Every file under `dir` with its bytes, to tell whether a run wrote anything there.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "";
  return files;
}

class Fleet : public usbtest::UsbRackTest {
protected:
  ToolResult run(const std::vector<std::string>& args) {
    return RunUpdater(UPDATER_EXE, args, home_.string(), server_ ? server_->url() : "", 200);
  }

  fs::path deviceDir(uint32_t serial) const { return home_ / "updater" / serialText(serial); }

  // Stores a build for module `serial` as a download would have left it.
  fs::path storeBuild(uint32_t serial, const std::string& model, uint32_t build) {
    fs::create_directories(deviceDir(serial));
    const fs::path file = deviceDir(serial) / (std::to_string(build) + ".bird");
    EXPECT_TRUE(writeBird(file, model, build, "2.12.1"));
    std::ofstream(deviceDir(serial) / ".settings") << "LATEST_DOWNLOAD=" << build << ".bird\n";
    return file;
  }

  // The JSON document of a run split into its lines of facts (`script`: kFleetFacts for a
  // summary, kPlanFacts for a plan).
  std::vector<std::string> facts(const std::string& document, const char* script = kFleetFacts) {
    const std::string path = (home_ / "fleet.json").string();
    std::ofstream(path, std::ios::binary) << document;
    const ToolResult read = RunTool({"/usr/bin/python3", "-c", script, path});
    EXPECT_EQ(read.status, 0) << read.err << document;
    std::vector<std::string> lines;
    std::istringstream in(read.out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  ScratchDir scratch_;
  const fs::path home_{scratch_.path()};
  std::unique_ptr<LocalUpdateServer> server_;
};

// Eight modules of two models: each gets the build the server names for it, from the store,
// with its own serial number; one never comes back from its loader, one answers every sum
// wrongly. The six others are updated all the same, and the run ends with 1.
TEST_F(Fleet, EightModulesAtOnceEachWithItsOwnBuildAndFailuresKeptToTheirModule) {
  struct Case {
    uint32_t serial;
    uint8_t model;
    const char* modelName;
    simmodule::UpgradePersona::Fault fault;
  };
  using Fault = simmodule::UpgradePersona::Fault;
  const Case cases[] = {
      {0x11000001, 19, "TS-USBC", Fault::None},
      {0x11000002, 4, "TS-IO4", Fault::None},
      {0x11000003, 19, "TS-USBC", Fault::NeverComesBack},
      {0x11000004, 4, "TS-IO4", Fault::None},
      {0x11000005, 19, "TS-USBC", Fault::None},
      {0x11000006, 4, "TS-IO4", Fault::SumMismatch},
      {0x11000007, 19, "TS-USBC", Fault::None},
      {0x11000008, 19, "TS-USBC", Fault::None},
  };
  server_ = std::make_unique<LocalUpdateServer>();
  std::ostringstream config;
  config << "{\"devices\": {";
  std::map<uint32_t, fs::path> files;
  for (const Case& c : cases) {
    simmodule::RackModule module;
    module.model = c.model;
    module.version = "2.10.4";
    module.fault = c.fault;
    addModule(c.serial, module);
    const uint32_t build = 5000 + (c.serial & 0xFF);
    files[c.serial] = storeBuild(c.serial, c.modelName, build);
    config << (c.serial == cases[0].serial ? "" : ",") << serverEntry(c.serial, build, false);
  }
  config << "}}";
  server_->set_config(config.str());

  const ToolResult result = run({"-U", "--all", "--json"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  // Off a terminal every line of a module's update carries its serial number.
  EXPECT_NE(result.err.find("11000005: Transferring loader to device"), std::string::npos)
      << result.err;

  const std::vector<std::string> lines = facts(result.out);
  ASSERT_EQ(lines.size(), 9u) << result.out;
  EXPECT_EQ(lines[0], "6 2 0");
  std::map<std::string, std::string> bySerial; // in discovery order, which is the bus's
  for (size_t i = 1; i < lines.size(); ++i)
    bySerial[lines[i].substr(0, 8)] = lines[i];
  for (size_t i = 0; i < 8; ++i) {
    const Case& c = cases[i];
    const uint32_t build = 5000 + (c.serial & 0xFF);
    const std::string head = serialText(c.serial) + "|" + c.modelName + "|2.10.4|";
    const std::string& line = bySerial[serialText(c.serial)];
    SCOPED_TRACE(serialText(c.serial));
    if (c.fault == Fault::None) {
      EXPECT_EQ(line, head + "2.12.1|" + std::to_string(build) + "|updated|");
      EXPECT_EQ(rack_->upgrade(i).memory(), expectedMemory(files[c.serial].string(), c.serial));
      EXPECT_EQ(rack_->report(i).build, build);
    } else {
      const std::string failed = head + "None|" + std::to_string(build) + "|failed|";
      EXPECT_EQ(line.compare(0, failed.size(), failed), 0) << line;
    }
  }
  EXPECT_NE(bySerial["11000003"].find("did not come back over USB"), std::string::npos);
  EXPECT_NE(bySerial["11000006"].find("Loader transfer failed"), std::string::npos)
      << bySerial["11000006"];
  // The failed ones keep what they had: no transfer is recorded for them.
  EXPECT_EQ(ReadFile((deviceDir(0x11000003) / ".settings").string()),
            "LATEST_DOWNLOAD=5003.bird\n");
  EXPECT_NE(
      ReadFile((deviceDir(0x11000001) / ".settings").string()).find("LATEST_TRANSFER=5001.bird"),
      std::string::npos);
}

// With a file: only the modules of the file's model are touched, each with its own serial
// number patched in. A module of another model and a module already running its loader
// (serial number unset) are listed as skipped and never written.
TEST_F(Fleet, FileGoesOnlyToItsModelAndALoaderIsNeverTakenForAModule) {
  const uint32_t usbc[] = {0x22000001, 0x22000002};
  for (uint32_t serial : usbc)
    addModule(serial);
  simmodule::RackModule io;
  io.model = 4;
  addModule(0x22000003, io);
  // One left in its loader by an interrupted update: it shows the unset serial number.
  simmodule::RackModule loader;
  loader.loaderFromStart = true;
  addModule(0xDEADDEAD, loader);
  const fs::path file = home_ / "usbc.bird";
  ASSERT_TRUE(writeBird(file, "TS-USBC", 7777, "2.12.1"));

  const ToolResult result = run({"-U", "--all", "-f", file.string(), "--jobs", "2"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Fleet update: 2 updated, 0 failed, 2 skipped"), std::string::npos)
      << result.out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rack_->upgrade(i).memory(), expectedMemory(file.string(), usbc[i]));
    const std::vector<std::string> row = summaryRow(result.out, usbc[i]);
    ASSERT_EQ(row.size(), 8u) << result.out;
    EXPECT_EQ(row[1], "TS-USBC");
    EXPECT_EQ(row[2], "2.10.4");
    EXPECT_EQ(row[3], "2.12.1");
    EXPECT_EQ(row[4], "7777");
    EXPECT_EQ(row[5], "updated");
  }
  const std::vector<std::string> other = summaryRow(result.out, 0x22000003);
  ASSERT_EQ(other.size(), 8u) << result.out;
  EXPECT_EQ(other[5], "skipped");
  EXPECT_EQ(other[7], "the file is not for model TS-IO4");
  const std::vector<std::string> loaderRow = summaryRow(result.out, 0xDEADDEAD);
  ASSERT_EQ(loaderRow.size(), 8u) << result.out;
  EXPECT_EQ(loaderRow[5], "skipped");
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(rack_->upgrade(i).memory().empty());
    EXPECT_EQ(rack_->report(i).reboots, 0);
    EXPECT_EQ(rack_->report(i).plugs, 1u);
  }
}

// With -G each module first downloads the build the server names current for it; the
// downloads run side by side. A dry run before asks the server which build is current and
// downloads nothing.
TEST_F(Fleet, WithDownloadEachModuleGetsTheServersCurrentBuildForIt) {
  const uint32_t serials[] = {0x33000001, 0x33000002};
  server_ = std::make_unique<LocalUpdateServer>();
  std::ostringstream config;
  config << "{\"devices\": {";
  std::map<uint32_t, fs::path> served;
  for (uint32_t serial : serials) {
    addModule(serial);
    const uint32_t build = 6000 + (serial & 0xFF);
    served[serial] = home_ / (std::to_string(build) + ".served");
    ASSERT_TRUE(writeBird(served[serial], "TS-USBC", build, "2.12.1"));
    server_->add_build(serialText(serial), std::to_string(build),
                       ReadFile(served[serial].string()));
    config << (serial == serials[0] ? "" : ",") << serverEntry(serial, build, true);
  }
  config << "}}";
  server_->set_config(config.str());

  // The plan asks the server for each module's current build and downloads none.
  const ToolResult plan = run({"-G", "-U", "--all", "--dry-run", "--json"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  const std::vector<std::string> planned = facts(plan.out, kPlanFacts);
  ASSERT_EQ(planned.size(), 3u) << plan.out;
  EXPECT_EQ(planned[0], "2 0 0 0");
  for (size_t i = 0; i < 2; ++i) {
    const std::string build = std::to_string(6000 + (serials[i] & 0xFF));
    EXPECT_NE(std::find(planned.begin(), planned.end(),
                        serialText(serials[i]) + "|2.10.4|20261212|" + build + "|update|"),
              planned.end())
        << plan.out;
    EXPECT_FALSE(fs::exists(deviceDir(serials[i]) / (build + ".bird")));
    EXPECT_EQ(rack_->report(i).reboots, 0);
  }

  // The two modules' requests must be open at the server at once: it holds every ping and
  // every build until both have arrived, and refuses one left waiting alone (downloads that
  // take turns fail here). Each worker's answers fetched ahead stay its own: no request is
  // sent again.
  std::string withFault = config.str();
  withFault.insert(withFault.size() - 1,
                   ", \"fault\": {\"kind\": \"gather\", \"ops\": [\"hi\", \"bird\"], "
                   "\"count\": 2, \"seconds\": 10}");
  server_->set_config(withFault);
  server_->clear_requests();
  const ToolResult result = run({"-G", "-U", "--all"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Fleet update: 2 updated, 0 failed, 0 skipped"), std::string::npos)
      << result.out;
  const std::vector<std::string> queries = server_->queries();
  for (const char* op : {"op=hi&", "op=bird&"})
    EXPECT_EQ(std::count_if(queries.begin(), queries.end(),
                            [op](const std::string& q) { return q.find(op) != std::string::npos; }),
              2)
        << op;
  for (size_t i = 0; i < 2; ++i) {
    const uint32_t build = 6000 + (serials[i] & 0xFF);
    EXPECT_EQ(rack_->upgrade(i).memory(), expectedMemory(served[serials[i]].string(), serials[i]));
    const std::string settings = ReadFile((deviceDir(serials[i]) / ".settings").string());
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=" + std::to_string(build) + ".bird"),
              std::string::npos)
        << settings;
  }
}

// Options that cannot go together with --all, a bus without modules, and a bus whose only
// module the file is not for.
TEST_F(Fleet, RefusesWhatItCannotDoAndSaysWhenNothingIsFound) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-U", "--all", "-d", "11000001"}, "takes no -d"},
      {{"-U", "--all", "-t", "RECOVER"}, "takes no -d and no -t RECOVER"},
      {{"-U", "--all", "--jobs", "0"}, "Invalid number of jobs"},
      {{"-U", "--all", "--jobs", "-1"}, "Invalid number of jobs obtained from argument [-1]"},
      {{"-U", "--all", "--jobs"}, "--jobs needs the number of modules"},
      {{"-U", "--all", "--jobs", "--json"}, "--jobs needs the number of modules"},
      {{"-U", "--all"}, "No modules found to update"},
      {{"-D", "--dry-run"}, "--dry-run plans an update: it goes with -U"},
      {{"-U", "--dry-run"}, "Must specify the specific device"},
      {{"-U", "--dry-run", "-d", "11000001"}, "Module 11000001 was not found"},
  };
  for (const auto& c : cases) {
    const ToolResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }

  // Modules found, none of them matched: nothing was asked for that could be done.
  simmodule::RackModule io;
  io.model = 4;
  addModule(0x44000001, io);
  const fs::path file = home_ / "usbc.bird";
  ASSERT_TRUE(writeBird(file, "TS-USBC", 7777, "2.12.1"));
  for (const char* plan : {"", "--dry-run"}) {
    std::vector<std::string> args = {"-U", "--all", "-f", file.string()};
    if (*plan) args.push_back(plan);
    const ToolResult result = run(args);
    EXPECT_EQ(result.status, 1) << plan << result.out << result.err;
    EXPECT_NE(result.err.find("No module matched: none of the 1 modules found takes this update"),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(rack_->report(0).reboots, 0);
}

// A run repeated over the same modules changes nothing: a module that runs the build it would
// get is left alone ("already"), unless --reinstall asks for it. A dry run before shows that
// plan and writes nothing, into the modules or the store.
TEST_F(Fleet, RunsCanBeRepeatedPlannedAndForcedWithReinstall) {
  const uint32_t serials[] = {0x55000001, 0x55000002};
  // The first runs the build stored for it already; the second an older one.
  std::map<uint32_t, fs::path> files;
  for (uint32_t serial : serials) {
    const uint32_t build = 8000 + (serial & 0xFF);
    simmodule::RackModule module;
    if (serial == serials[0]) module.build = build;
    addModule(serial, module);
    files[serial] = storeBuild(serial, "TS-USBC", build);
  }

  const auto before = snapshot(home_);
  const ToolResult plan = run({"-U", "--all", "--dry-run"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("Fleet plan: 1 to update, 1 already, 0 skipped, 0 failed"),
            std::string::npos)
      << plan.out;
  EXPECT_EQ(planRow(plan.out, serials[0]),
            (std::vector<std::string>{"55000001", "TS-USBC", "2.10.4", "8001", "8001", "already",
                                      "already runs build 8001"}))
      << plan.out;
  EXPECT_EQ(
      planRow(plan.out, serials[1]),
      (std::vector<std::string>{"55000002", "TS-USBC", "2.10.4", "20261212", "8002", "update", ""}))
      << plan.out;
  EXPECT_EQ(snapshot(home_), before);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rack_->report(i).reboots, 0);
    EXPECT_TRUE(rack_->upgrade(i).memory().empty());
  }

  // Each run after the one before, on the same modules.
  const struct {
    std::vector<std::string> args;
    const char* counts;
    const char* results[2];
    int reboots[2]; // each module's reboots so far
  } runs[] = {
      {{"-U", "--all"},
       "Fleet update: 1 updated, 0 failed, 0 skipped, 1 already",
       {"already", "updated"},
       {0, 1}},
      {{"-U", "--all"},
       "Fleet update: 0 updated, 0 failed, 0 skipped, 2 already",
       {"already", "already"},
       {0, 1}},
      {{"-U", "--all", "--reinstall"},
       "Fleet update: 2 updated, 0 failed, 0 skipped",
       {"updated", "updated"},
       {1, 2}},
  };
  for (const auto& r : runs) {
    const ToolResult result = run(r.args);
    SCOPED_TRACE(r.counts);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(r.counts), std::string::npos) << result.out;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rack_->report(i).reboots, r.reboots[i]) << serialText(serials[i]);
      const std::vector<std::string> row = summaryRow(result.out, serials[i]);
      ASSERT_EQ(row.size(), 8u) << result.out;
      EXPECT_EQ(row[5], r.results[i]);
      if (row[5] == "already") {
        EXPECT_EQ(row[7], "already runs build " + std::to_string(8000 + (serials[i] & 0xFF)));
      }
    }
  }
  EXPECT_EQ(rack_->upgrade(0).memory(), expectedMemory(files[serials[0]].string(), serials[0]));
  // Every module of every run is in the history, the ones left alone as "already".
  UpdateHistory history;
  std::vector<HistoryRow> rows;
  std::string why;
  ASSERT_TRUE(history.Open((home_ / "updater" / UpdateHistory::FILE_NAME).string(), &why) &&
              history.List(0, 0, rows, &why))
      << why;
  std::map<std::string, std::vector<std::string>> results;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row)
    results[serialText(row->serial)].push_back(HistoryResultText(row->result));
  EXPECT_EQ(results["55000001"], (std::vector<std::string>{"already", "already", "updated"}));
  EXPECT_EQ(results["55000002"], (std::vector<std::string>{"updated", "already", "updated"}));
  const auto first = std::find_if(rows.rbegin(), rows.rend(),
                                  [](const HistoryRow& row) { return row.serial == 0x55000001; });
  ASSERT_NE(first, rows.rend());
  EXPECT_EQ(first->reason, "already runs build 8001");
  EXPECT_EQ(first->build_after, 8001u);
}

} // namespace
