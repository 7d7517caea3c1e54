// The tool through its binary against whole simulated modules on an emulated USB bus: the
// device list (-D), an update from a file (-U -f) and a download with its update ("-G -U")
// against the local update server. An update restarts the module twice (into its loader,
// then into the new firmware); each restart takes its USB device off the bus and plugs it
// in again at a new address, so the tool's search for the module after LOAD and after
// REBOOT runs over USB. The bus lives in this process (run under umockdev-wrapper) and the
// tool runs as its child.
#include "store/BirdFile.h"
#include "store/FileDigest.h"
#include "store/UpdateHistory.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"
#include "tests/support/UsbHost.h"
#include "tests/usb/UsbSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x2181F0EE;
constexpr const char* kSerialText = "2181F0EE";

// A BIRD file for the module made by the peer's writer, its firmware naming itself, with a
// serial number word for the tool to fill in. Returns the file's bytes; empty on failure.
std::string writeBird(const fs::path& path, const std::string& build, const std::string& version) {
  test_bird::PeerBird bird;
  bird.build = build;
  bird.version = version;
  bird.serial = kSerialText;
  bird.firmware_bytes = 5064;
  return test_bird::writePeerBird(path, bird);
}

// The firmware blocks of `path` as the module must hold them, serial number put in.
std::map<uint32_t, simmodule::Bytes> expectedMemory(const std::string& path) {
  BirdFile file(path.c_str());
  EXPECT_TRUE(file.needs_serial);
  EXPECT_TRUE(file.ReplaceSerialNumber(kSerial));
  std::map<uint32_t, simmodule::Bytes> out;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    out[block.address] = simmodule::Bytes(block.data + 4, block.data + block.length);
  EXPECT_EQ(out.size(), 2u) << path;
  return out;
}

// The device list line of a module read whole over USB.
std::string usbLine(uint32_t serial, const char* version, uint32_t build, const char* name) {
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(version, "%u.%u.%u", &major, &minor, &patch);
  char line[256];
  std::snprintf(line, sizeof line, "    %08X  04       04      %-12s %3u.%u.%u (%10u)         %s",
                serial, "TS-USBC", major, minor, patch, build, name);
  return line;
}

bool hasLine(const std::string& text, const std::string& wanted) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line == wanted) return true;
  return false;
}

class UsbTool : public usbtest::UsbRackTest {
protected:
  ToolResult run(const std::vector<std::string>& args) {
    return RunUpdater(UPDATER_EXE, args, home_.string(), server_ ? server_->url() : "", 150);
  }

  fs::path deviceDir() const { return home_ / "updater" / kSerialText; }
  std::string settings() const { return ReadFile((deviceDir() / ".settings").string()); }

  ScratchDir scratch_;
  const fs::path home_{scratch_.path()};
  std::unique_ptr<LocalUpdateServer> server_;
};

// Reads a -D --json document and prints "serial|version|build|name|transport" per device.
const char* kDeviceFacts = R"(
import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
for e in d["devices"]:
    print("|".join(str(e.get(k)) for k in ["serial", "version", "build", "name", "transport"]))
)";

TEST_F(UsbTool, DeviceListShowsEveryModuleOnTheBus) {
  simmodule::RackModule old;
  old.version = "2.10.3"; // before names
  old.build = 1111;
  addModule(0x0BADF00D, old);
  simmodule::RackModule named;
  named.version = "2.12.1";
  named.build = 99528558;
  named.name = "Bench-B";
  addModule(kSerial, named);

  const ToolResult shown = run({"-D"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("Discovered Devices: (USB)"), std::string::npos) << shown.out;
  EXPECT_TRUE(hasLine(shown.out, usbLine(0x0BADF00D, "2.10.3", 1111, ""))) << shown.out;
  EXPECT_TRUE(hasLine(shown.out, usbLine(kSerial, "2.12.1", 99528558, "Bench-B"))) << shown.out;
  // The tool's libusb really spoke to the emulated devices of this process.
  for (size_t i = 0; i < rack_->size(); ++i) {
    const simmodule::RackReport report = rack_->report(i);
    EXPECT_GE(report.claims, 1u);
    EXPECT_GT(report.bytesOut, 0u);
    EXPECT_GT(report.bytesIn, 0u);
  }

  const ToolResult json = run({"-D", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string path = (home_ / "devices.json").string();
  std::ofstream(path, std::ios::binary) << json.out;
  const ToolResult facts = RunTool({"/usr/bin/python3", "-c", kDeviceFacts, path});
  ASSERT_EQ(facts.status, 0) << facts.err << json.out;
  EXPECT_NE(facts.out.find("0BADF00D|2.10.3|1111|"), std::string::npos) << facts.out;
  EXPECT_NE(facts.out.find("2181F0EE|2.12.1|99528558|Bench-B|USB"), std::string::npos) << facts.out;
}

TEST_F(UsbTool, UpdateFromAFileRestartsOverUsbAndTheModuleComesBackNew) {
  addModule(kSerial);
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeBird(file, "4321", "2.12.1").empty());
  const ToolResult result = run({"-U", "-d", kSerialText, "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Update time: "), std::string::npos) << result.out;
  EXPECT_EQ(rack_->upgrade(0).memory(), expectedMemory(file.string()));
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file.string()), std::string::npos);

  // The tool does not wait for the module to come back from REBOOT; it comes back by itself,
  // plugged in for the third time (at first, with its loader running, with the new firmware).
  ASSERT_TRUE(usbtest::eventually(
      [&] { return rack_->report(0).plugs == 3 && rack_->report(0).present; }, 10000))
      << rack_->reportText();
  const simmodule::RackReport report = rack_->report(0);
  EXPECT_EQ(report.reboots, 1);
  EXPECT_EQ(report.version, "2.12.1");
  const ToolResult shown = run({"-D"});
  EXPECT_TRUE(hasLine(shown.out, usbLine(kSerial, "2.12.1", 4321, "SimModule"))) << shown.out;
}

TEST_F(UsbTool, DownloadAndUpdateInstallsTheServedBuildOverUsb) {
  addModule(kSerial);
  server_ = std::make_unique<LocalUpdateServer>();
  server_->set_config(R"({"devices": {"2181F0EE": {
      "builds": {"99528558": "2.12.1", "99528000": "2.11.0"},
      "current": "99528558", "firmware": "2.12.1"}}})");
  const fs::path served = home_ / "served.bird";
  server_->add_build(kSerialText, "99528558", writeBird(served, "99528558", "2.12.1"));
  server_->add_build(kSerialText, "99528000", writeBird(home_ / "old.bird", "99528000", "2.11.0"));
  const ToolResult result = run({"-G", "-U", "-d", kSerialText});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(rack_->upgrade(0).memory(), expectedMemory(served.string()));
  EXPECT_NE(settings().find("LATEST_DOWNLOAD=99528558.bird"), std::string::npos);
  EXPECT_NE(settings().find("LATEST_TRANSFER=99528558.bird"), std::string::npos);
  EXPECT_EQ(rack_->report(0).build, 99528558u);
  // Two attempts in the history, newest first, both with the stored file's digest.
  UpdateHistory history;
  std::vector<HistoryRow> rows;
  std::string why;
  ASSERT_TRUE(history.Open((home_ / "updater" / UpdateHistory::FILE_NAME).string(), &why) &&
              history.List(kSerial, 0, rows, &why))
      << why;
  ASSERT_EQ(rows.size(), 2u);
  const std::string stored = (deviceDir() / "99528558.bird").string();
  EXPECT_EQ(rows[1].operation, "download");
  EXPECT_EQ(rows[1].result, HistoryResult::Updated);
  EXPECT_EQ(rows[1].build_after, 99528558u);
  EXPECT_EQ(rows[1].file_name, stored);
  EXPECT_EQ(rows[1].file_sha256, FileSha256Hex(stored));
  EXPECT_EQ(rows[0].operation, "update");
  EXPECT_EQ(rows[0].result, HistoryResult::Updated);
  EXPECT_EQ(rows[0].version_after, "2.12.1");
  EXPECT_EQ(rows[0].file_sha256, rows[1].file_sha256);
}

TEST_F(UsbTool, ModuleThatNeverComesBackEndsInTheBoundedMessage) {
  simmodule::RackModule module;
  module.fault = simmodule::UpgradePersona::Fault::NeverComesBack;
  addModule(kSerial, module);
  fs::create_directories(deviceDir());
  ASSERT_FALSE(writeBird(deviceDir() / "1234.bird", "1234", "2.12.1").empty());
  const std::string before = "LATEST_DOWNLOAD=1234.bird\n";
  std::ofstream(deviceDir() / ".settings") << before;
  const ToolResult result = run({"-U", "-d", kSerialText, "-b", "1234"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Module 2181F0EE did not come back over USB"), std::string::npos)
      << result.err;
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(rack_->report(0).plugs, 1u);
  EXPECT_FALSE(rack_->report(0).present);
  // The attempt is in the history as failed, with the reason the user read.
  UpdateHistory history;
  std::vector<HistoryRow> rows;
  std::string why;
  ASSERT_TRUE(history.Open((home_ / "updater" / UpdateHistory::FILE_NAME).string(), &why) &&
              history.List(0, 0, rows, &why))
      << why;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, HistoryResult::Failed);
  EXPECT_EQ(rows[0].reason.rfind("Module 2181F0EE did not come back over USB", 0), 0u)
      << rows[0].reason;
  EXPECT_EQ(rows[0].version_before, "2.10.4");
  EXPECT_EQ(rows[0].build_before, 20261212u);
  EXPECT_TRUE(rows[0].version_after.empty());
  EXPECT_EQ(rows[0].file_name, (deviceDir() / "1234.bird").string());
}

// A second module sits on the bus in its loader, showing the unset serial number (one left
// there by an interrupted update); the module being updated takes LOAD without answering
// and never comes back. The loader stage's reconnection reaches the other loader by the
// unset serial number; it is attached elsewhere on the bus, so it cannot be proven to be the
// module, and nothing is written into it.
TEST_F(UsbTool, AnotherModulesLoaderIsNeverTakenForTheModuleThatDidNotComeBack) {
  simmodule::RackModule gone;
  gone.fault = simmodule::UpgradePersona::Fault::NeverComesBack;
  addModule(kSerial, gone);
  simmodule::RackModule loader;
  loader.loaderFromStart = true;
  addModule(0xDEADDEAD, loader);
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeBird(file, "4321", "2.12.1").empty());

  const ToolResult result = run({"-U", "-d", kSerialText, "-f", file.string()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("Module 2181F0EE did not come back over USB after its loader started "
                            "(15 attempts over 15 sec)"),
            std::string::npos)
      << result.err;
  // The other loader is not even connected to: the module is looked for in its own port
  // only, also when it left LOAD unanswered.
  EXPECT_EQ(result.err.find("Another module answered in its place"), std::string::npos)
      << result.err;
  EXPECT_EQ(rack_->report(1).claims, 0u) << rack_->reportText();
  EXPECT_TRUE(rack_->upgrade(1).memory().empty());
  EXPECT_TRUE(rack_->upgrade(1).loader().empty());
  EXPECT_EQ(rack_->report(1).reboots, 0);
  EXPECT_FALSE(fs::exists(deviceDir() / ".settings"));
}

// The module's loader does not know its serial number and shows the unset one, and another
// module's loader showing it too sits elsewhere on the bus: the module is found in its own
// port and takes the firmware; the other loader is never written into.
TEST_F(UsbTool, ALoaderShowingTheUnsetSerialNumberIsTakenOnlyInTheModulesOwnPort) {
  // The other loader first: it comes first in the bus's device list.
  simmodule::RackModule loader;
  loader.loaderFromStart = true;
  addModule(0xDEADDEAD, loader);
  simmodule::RackModule updated;
  updated.loaderShowsUnset = true;
  addModule(kSerial, updated);
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeBird(file, "4321", "2.12.1").empty());

  const ToolResult result = run({"-U", "-d", kSerialText, "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(rack_->upgrade(1).memory(), expectedMemory(file.string()));
  EXPECT_EQ(rack_->report(1).reboots, 1);
  EXPECT_TRUE(rack_->upgrade(0).memory().empty());
  EXPECT_TRUE(rack_->upgrade(0).loader().empty());
  EXPECT_EQ(rack_->report(0).reboots, 0);
}

// Faults whose road over USB differs from TCP/IP: the device vanishes under the tool (in the
// middle of a block, or after a LOAD that was never answered) rather than a socket closing.
struct UsbFaultRun {
  const char* name;
  simmodule::UpgradePersona::Fault fault;
  int status;
  const char* message; // on the standard error stream; empty: none awaited
};

void PrintTo(const UsbFaultRun& run, std::ostream* out) {
  *out << run.name;
}

class UsbToolFault : public UsbTool, public ::testing::WithParamInterface<UsbFaultRun> {};

TEST_P(UsbToolFault, EndsAsItShould) {
  const UsbFaultRun& c = GetParam();
  simmodule::RackModule module;
  module.fault = c.fault;
  addModule(kSerial, module);
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeBird(file, "4321", "2.12.1").empty());
  const ToolResult result = run({"-U", "-d", kSerialText, "-f", file.string()});
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  if (c.status == 0)
    EXPECT_EQ(rack_->upgrade(0).memory(), expectedMemory(file.string()));
  else
    EXPECT_FALSE(fs::exists(deviceDir() / ".settings"));
}

const UsbFaultRun kUsbFaultRuns[] = {
    {"SilentLoad", simmodule::UpgradePersona::Fault::SilentLoad, 0, ""},
    {"DropMidBlock", simmodule::UpgradePersona::Fault::DropMidBlock, 1, "Firmware transfer failed"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UsbToolFault, ::testing::ValuesIn(kUsbFaultRuns),
                         [](const ::testing::TestParamInfo<UsbFaultRun>& info) {
                           return std::string(info.param.name);
                         });

// The host program: its command (here a shell that runs the tool) and the command's own
// children reach the modules, and the host ends with the command's status.
TEST(UsbHost, RunsACommandThatReachesItsModulesAndPassesOnItsStatus) {
  ScratchDir scratch;
  const std::string tool = UPDATER_EXE;
  const UsbHostResult result =
      RunOverUsb({{kSerial, {"--version", "2.12.1", "--build", "77", "--name", "Hosted"}}},
                 {"/bin/sh", "-c", "\"$0\" -D -i \"$1\" && exit 3", tool, scratch.path()});
  EXPECT_EQ(result.run.status, 3) << result.run.out << result.run.err;
  EXPECT_TRUE(hasLine(result.run.out, usbLine(kSerial, "2.12.1", 77, "Hosted"))) << result.run.out;
  ASSERT_EQ(result.modules.count(kSerialText), 1u);
  const auto& report = result.modules.at(kSerialText);
  EXPECT_EQ(report.at("plugs"), "1");
  EXPECT_NE(report.at("claims"), "0");
  EXPECT_NE(report.at("bytes_out"), "0");
}

// The README's main command runs this demonstration: the module found with its first
// firmware, the latest build downloaded and installed, the module found again running it;
// then a module recovered through its boot ROM.
TEST(Demonstration, GoesTheWholeRoadOverUsb) {
  const ToolResult demo =
      RunTool({std::string(SOURCE_DIR) + "/peers/demo.sh", UPDATER_EXE}, {}, 240);
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  const std::string before = "    40F5849A  04       04      TS-IO4         2.9.12 (  99527000)";
  const std::string after =
      "    40F5849A  04       04      TS-IO4         2.10.5 (  99528558)         Bench IO";
  const size_t found = demo.out.find(before);
  const size_t installed = demo.out.find("Update time: ");
  const size_t back = demo.out.find(after);
  EXPECT_NE(found, std::string::npos) << demo.out;
  EXPECT_NE(installed, std::string::npos) << demo.out;
  EXPECT_NE(back, std::string::npos) << demo.out;
  EXPECT_TRUE(found < installed && installed < back) << demo.out;
  // The builds are signed; a copy of the installed one with one byte changed is refused.
  const size_t refused = demo.out.find("(exit status 1: refused before anything was written)");
  EXPECT_NE(refused, std::string::npos) << demo.out;
  EXPECT_NE(demo.err.find("tampered.bird: no valid signature by a trusted key"), std::string::npos)
      << demo.err;
  EXPECT_TRUE(back < refused) << demo.out;
  // A bench of four updated at once, the one that never comes back failing alone.
  const size_t fleet = demo.out.find("Fleet update: 3 updated, 1 failed, 0 skipped");
  EXPECT_NE(fleet, std::string::npos) << demo.out;
  for (const char* serial : {"5A000001", "5A000002", "5A000004"})
    EXPECT_NE(demo.out.find(std::string("    ") + serial +
                            "  TS-IO4       2.9.12       2.10.6       99529000    updated"),
              std::string::npos)
        << serial << demo.out;
  EXPECT_NE(
      demo.out.find("    5A000003  TS-IO4       2.9.12       -            99529000    failed"),
      std::string::npos)
      << demo.out;
  EXPECT_TRUE(back < fleet) << demo.out;
  // The last scene: the module with broken firmware recovered through the simulated LPC ROM.
  const size_t recovered = demo.out.find("Its flash now holds the unscrambled firmware");
  EXPECT_NE(recovered, std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("LPC ROM: go to address 0 recorded"), std::string::npos) << demo.out;
  EXPECT_TRUE(fleet < recovered) << demo.out;
}

} // namespace
