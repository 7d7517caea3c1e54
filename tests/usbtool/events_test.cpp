// The typed events of an update and of a fleet update, in this process, against whole
// simulated modules on the emulated bus: the stages each operation passes through, the blocks
// of its transfers, and the result it ends with. Nothing here reads a message.
#include "app/UpdaterEvents.h"
#include "store/BirdFile.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "tests/usb/UsbSupport.h"
#include "updater/Updater.h"
#include "updater/UpdaterFleet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Fault = simmodule::UpgradePersona::Fault;

constexpr uint32_t kBuild = 7777;

// A file for `model` whose firmware names itself as 2.12.1, build 7777: two firmware blocks,
// with a serial number word for the tool to fill in.
fs::path writeBird(const fs::path& dir, const std::string& model) {
  test_bird::PeerBird bird;
  bird.build = std::to_string(kBuild);
  bird.model = model;
  bird.loader_bytes = 600;
  bird.firmware_bytes = 3064;
  bird.second_bytes = 1200;
  const fs::path path = dir / (model + ".bird");
  EXPECT_FALSE(test_bird::writePeerBird(path, bird).empty());
  return path;
}

// One event in a line: "update stage firmware_transfer", "update block 1/2" (a step of a
// transfer; its bytes are checked apart) or "update result failed loader_transfer".
std::string render(const UpdaterEvent& event) {
  const std::string operation = UpdaterOperationKey(event.progress.operation);
  if (event.kind == UpdaterEvent::Kind::Result)
    return operation + " result " + UpdaterResultKey(event.result.code) + " " +
           UpdaterStageKey(event.result.stage);
  if (event.progress.blocks != 0)
    return operation + " block " + std::to_string(event.progress.block) + "/" +
           std::to_string(event.progress.blocks);
  return operation + " stage " + UpdaterStageKey(event.progress.stage);
}

// The stream as lines, a line repeated at once (the byte steps of one block) told once. Every
// block's byte steps must grow and end at the block's size when the block went through.
std::vector<std::string> stream(const std::vector<UpdaterEvent>& events) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < events.size(); ++i) {
    const UpdaterProgress& step = events[i].progress;
    if (events[i].kind == UpdaterEvent::Kind::Progress && step.blocks != 0 && i > 0) {
      const UpdaterProgress& before = events[i - 1].progress;
      if (before.block == step.block && before.blocks == step.blocks &&
          before.stage == step.stage) {
        EXPECT_GE(step.bytes, before.bytes) << render(events[i]);
      }
      EXPECT_LE(step.bytes, step.total) << render(events[i]);
    }
    const std::string line = render(events[i]);
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

// The way of an update that went through: the loader's one block, the module found again
// after its restart, the firmware's two blocks, the reboot.
const std::vector<std::string> kUpdated = {
    "update stage starting",
    "update stage connecting",
    "update stage loader_transfer",
    "update block 1/1",
    "update stage loader_restart",
    "update stage firmware_transfer",
    "update block 1/2",
    "update block 2/2",
    "update stage reboot",
    "update result ok done",
};

class Events : public usbtest::UsbRackTest {
protected:
  ScratchDir scratch_;
  const fs::path home_{scratch_.path()};
  const std::string store_ = (home_ / "updater").string();
};

TEST_F(Events, OneUpdateTellsItsStagesAndBlocksAndEndsWithItsResult) {
  const struct Case {
    const char* name;
    Fault fault;
    const char* model; // of the file
    std::vector<std::string> stream;
    const char* detail; // the start of the result's detail
  } cases[] = {
      {"updated", Fault::None, "TS-USBC", kUpdated, ""},
      {"loader refused",
       Fault::SumMismatch,
       "TS-USBC",
       {"update stage starting", "update stage connecting", "update stage loader_transfer",
        "update block 1/1", "update result failed loader_transfer"},
       "Loader transfer failed"},
      {"file for another model",
       Fault::None,
       "TS-IO4",
       {"update stage starting", "update stage connecting", "update result refused connecting"},
       "Connected device model and Bird file model do not match"},
  };
  uint32_t serial = 0x5E000001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simmodule::RackModule module;
    module.fault = c.fault;
    addModule(serial, module);
    const fs::path file = writeBird(home_, c.model);

    RecordingDisplay display;
    Updater updater("", store_.c_str(), display);
    const bool done = updater.Update_Firmware(serial, 0, file.string(), 0, 0, false);
    EXPECT_EQ(done, c.stream.back() == "update result ok done");
    EXPECT_EQ(stream(display.events), c.stream);

    ASSERT_FALSE(display.events.empty());
    const UpdaterEvent& last = display.events.back();
    ASSERT_EQ(last.kind, UpdaterEvent::Kind::Result);
    EXPECT_EQ(last.result.serial, serial);
    EXPECT_EQ(last.result.detail.rfind(c.detail, 0), 0u) << last.result.detail;
    // The operation gives back the result it told.
    const UpdaterResult& ended = updater.Last_Result().ended;
    EXPECT_EQ(ended.code, last.result.code);
    EXPECT_EQ(ended.stage, last.result.stage);
    EXPECT_EQ(ended.detail, last.result.detail);
    if (done) {
      EXPECT_EQ(last.result.version_before, "2.10.4");
      EXPECT_EQ(last.result.build_before, 20261212u);
      EXPECT_EQ(last.result.version_after, "2.12.1");
      EXPECT_EQ(last.result.build_after, kBuild);
    }
    // Every event names the module it is about.
    for (const UpdaterEvent& event : display.events)
      EXPECT_EQ(event.progress.serial, serial) << render(event);
    ++serial;
  }
}

TEST_F(Events, AFleetOfTwoTellsEachModulesWayAndOneResultPerModule) {
  const uint32_t good = 0x5F000001, bad = 0x5F000002;
  addModule(good);
  simmodule::RackModule refusing;
  refusing.fault = Fault::SumMismatch;
  addModule(bad, refusing);
  const fs::path file = writeBird(home_, "TS-USBC");

  RecordingDisplay display;
  Updater updater("", store_.c_str(), display);
  FleetRequest request;
  request.transport = LINKTYPE_USB;
  request.bird_file = file.string();
  request.jobs = 2;
  UpdaterFleet fleet(updater, request);
  ASSERT_TRUE(fleet.Discover());
  fleet.Start();
  std::vector<FleetModule> modules;
  std::vector<FleetLine> lines;
  std::vector<UpdaterEvent> events, all;
  while (fleet.Poll(250, modules, lines, &events))
    all.insert(all.end(), events.begin(), events.end());
  all.insert(all.end(), events.begin(), events.end());
  fleet.ReadBack();
  fleet.Poll(0, modules, lines, &events);
  all.insert(all.end(), events.begin(), events.end());

  std::map<uint32_t, std::vector<UpdaterEvent>> bySerial;
  for (const UpdaterEvent& event : all)
    bySerial[event.progress.serial].push_back(event);
  ASSERT_EQ(bySerial.size(), 2u);

  std::vector<std::string> updated = {"fleet_member stage starting"};
  updated.insert(updated.end(), kUpdated.begin(), kUpdated.end());
  updated.insert(updated.end(), {"fleet_member stage read_back", "fleet_member result ok done"});
  const struct {
    uint32_t serial;
    std::vector<std::string> stream;
    FleetOutcome outcome;
  } cases[] = {
      {good, updated, FleetOutcome::Updated},
      {bad,
       {"fleet_member stage starting", "update stage starting", "update stage connecting",
        "update stage loader_transfer", "update block 1/1", "update result failed loader_transfer",
        "fleet_member result failed loader_transfer"},
       FleetOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(usbtest::serialText(c.serial));
    EXPECT_EQ(stream(bySerial[c.serial]), c.stream);
    const UpdaterEvent& last = bySerial[c.serial].back();
    ASSERT_EQ(last.kind, UpdaterEvent::Kind::Result);
    // The board shows what the events told.
    for (const FleetModule& module : modules) {
      if (module.device.spec.serial_num != c.serial) continue;
      EXPECT_EQ(module.outcome, c.outcome);
      EXPECT_EQ(module.reason, last.result.detail);
      EXPECT_EQ(module.version_before, last.result.version_before);
      EXPECT_EQ(module.version_after, last.result.version_after);
    }
  }
  const UpdaterResult& ok = bySerial[good].back().result;
  EXPECT_EQ(ok.version_before, "2.10.4");
  EXPECT_EQ(ok.version_after, "2.12.1");
  EXPECT_EQ(ok.build_before, 20261212u);
  EXPECT_EQ(ok.build_after, kBuild);
  EXPECT_EQ(bySerial[bad].back().result.detail.rfind("Loader transfer failed", 0), 0u)
      << bySerial[bad].back().result.detail;
}

// Discovery tells each module it reads, and that it ended.
TEST_F(Events, DiscoveryTellsEachModuleItReads) {
  addModule(0x5D000001);
  addModule(0x5D000002);
  RecordingDisplay display;
  Updater updater("", store_.c_str(), display);
  EXPECT_EQ(updater.Discover_Devices(LINKTYPE_USB).size(), 2u);
  EXPECT_EQ(stream(display.events),
            (std::vector<std::string>{"discovery stage starting", "discovery stage connecting",
                                      "discovery block 1/2", "discovery block 2/2",
                                      "discovery result ok done"}));
}

// A module seen again after its reboot confirms the update only with the build it was given:
// one whose build cannot be read back is not counted as updated.
TEST(FleetReadBack, OnlyTheBuildGivenReadBackConfirmsTheUpdate) {
  const struct {
    uint32_t given, readBack;
    FleetOutcome outcome;
    const char* reason;
  } cases[] = {
      {7777, 7777, FleetOutcome::Updated, ""},
      {7777, 7000, FleetOutcome::Failed,
       "runs build 7000 after its reboot, not the build installed"},
      {7777, 0, FleetOutcome::Failed,
       "its build could not be read after its reboot: build 7777 is not confirmed"},
      {0, 7000, FleetOutcome::Updated, ""}, // nothing known to compare with
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + " " + std::to_string(c.readBack));
    FleetModule module;
    module.build = c.given;
    DeviceInfo now;
    now.build = c.readBack;
    std::string reason;
    EXPECT_EQ(FleetJudgeReadBack(module, now, &reason), c.outcome);
    EXPECT_EQ(reason, c.reason);
  }
}

// The board's place of a module moves by the events alone: its stage text and percentage.
TEST(FleetBoard, FollowsTheProgressEventsOfTheModulesOperations) {
  const struct {
    UpdaterOperation operation;
    UpdaterStage stage;
    unsigned block, blocks;
    uint64_t bytes, total;
    const char* shown;
    int percent;
  } steps[] = {
      {UpdaterOperation::FleetMember, UpdaterStage::Starting, 0, 0, 0, 0, "waiting", 0},
      {UpdaterOperation::FleetMember, UpdaterStage::Retrieving, 0, 0, 0, 0, "download", 0},
      {UpdaterOperation::Update, UpdaterStage::Retrieving, 0, 0, 0, 0, "download", 0},
      {UpdaterOperation::Update, UpdaterStage::LoaderTransfer, 1, 1, 0, 600, "loader", 0},
      {UpdaterOperation::Update, UpdaterStage::LoaderRestart, 0, 0, 0, 0, "restart", 10},
      {UpdaterOperation::Update, UpdaterStage::FirmwareTransfer, 1, 2, 0, 1000, "firmware", 10},
      {UpdaterOperation::Update, UpdaterStage::FirmwareTransfer, 1, 2, 250, 1000, "firmware", 21},
      {UpdaterOperation::Update, UpdaterStage::FirmwareTransfer, 2, 2, 1000, 1000, "firmware", 100},
      {UpdaterOperation::Update, UpdaterStage::Reboot, 0, 0, 0, 0, "reboot", 100},
  };
  FleetModule module;
  for (const auto& step : steps) {
    UpdaterProgress progress;
    progress.operation = step.operation;
    progress.stage = step.stage;
    progress.block = step.block;
    progress.blocks = step.blocks;
    progress.bytes = step.bytes;
    progress.total = step.total;
    FleetFollow(module, progress);
    SCOPED_TRACE(UpdaterStageKey(step.stage));
    EXPECT_EQ(module.stage, step.shown);
    EXPECT_EQ(static_cast<int>(module.fraction * 100 + 0.5), step.percent);
  }
}

} // namespace
