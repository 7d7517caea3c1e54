// -U and "-G -U" through the tool against a simulated module in its own process, reached
// over TCP/IP: the tool finds it by multicast discovery, so every test runs inside a private
// network namespace with the module on the far end of a veth pair.
#include "store/BirdFile.h"
#include "tests/discovery/NetNamespace.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/ModulePeer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x2181F0EE;
constexpr const char* kSerialText = "2181F0EE";
constexpr unsigned kModel = 19; // "TS-USBC"

// A BIRD file for the module made by the peer's own writer, with (when `serial_block`) the
// offset of the module's serial number word, which the tool fills in. Its firmware does not
// name itself.
std::string writeBird(const fs::path& path, const std::string& build, bool serial_block) {
  test_bird::PeerBird bird;
  bird.build = build;
  bird.serial = kSerialText;
  bird.serial_block = serial_block;
  bird.names_itself = false;
  return test_bird::writePeerBird(path, bird);
}

// The same with the serial number word, `serial` in its descriptor, and firmware that names
// itself as version 2.12.1, which the simulated module then reports.
std::string writeNamingBird(const fs::path& path, const std::string& build, const char* serial) {
  test_bird::PeerBird bird;
  bird.build = build;
  bird.serial = serial;
  return test_bird::writePeerBird(path, bird);
}

// The memory image the module saved: address -> bytes.
std::map<uint32_t, std::string> readMemory(const std::string& path) {
  std::map<uint32_t, std::string> out;
  const std::string bytes = ReadFile(path);
  size_t at = 0;
  auto word = [&](size_t i) {
    return (uint32_t(uint8_t(bytes[i])) << 24) | (uint32_t(uint8_t(bytes[i + 1])) << 16) |
           (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint32_t(uint8_t(bytes[i + 3]));
  };
  while (at + 8 <= bytes.size()) {
    const uint32_t address = word(at), length = word(at + 4);
    at += 8;
    if (at + length > bytes.size()) break;
    out[address] = bytes.substr(at, length);
    at += length;
  }
  return out;
}

// The firmware blocks of `path` as the module must hold them, with the serial number put in
// when the file asks for it.
std::map<uint32_t, std::string> expectedMemory(const std::string& path) {
  BirdFile file(path.c_str());
  if (file.needs_serial) {
    EXPECT_TRUE(file.ReplaceSerialNumber(kSerial));
  }
  std::map<uint32_t, std::string> out;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    out[block.address] =
        std::string(reinterpret_cast<const char*>(block.data) + 4, block.length - 4);
  EXPECT_EQ(out.size(), 2u) << path;
  return out;
}

class Upgrade : public ::testing::Test {
protected:
  // The module, in the module network, answering discovery with its serial number.
  void startModule(const std::string& fault = "none", const char* block_size = "1024") {
    memory_ = (home_ / "memory.img").string();
    startPeer(peer_,
              module_peer::tcpArgs(netns::kModuleAddress, "4", kSerialText, std::to_string(kModel),
                                   {"--upgrade", "--fault", fault, "--block-size", block_size,
                                    "--memory-out", memory_, "--lifetime", "180"}));
  }

  // Starts the simulated module of command line `args` in the module network as `peer`; it
  // must come to listen.
  void startPeer(std::unique_ptr<PeerProcess>& peer, const std::vector<std::string>& args) {
    peer = std::make_unique<PeerProcess>(netns::inModuleNetwork(args));
    ASSERT_NE(module_peer::listeningPort(*peer), 0u) << "the simulated module did not start";
  }

  ToolResult run(const std::vector<std::string>& args) {
    return RunUpdater(UPDATER_EXE, args, home_.string(), server_ ? server_->url() : "", 150);
  }

  // The module's memory once it has ended (it saves at every reboot and at its end).
  std::map<uint32_t, std::string> memory() {
    if (peer_) peer_->wait();
    peer_.reset();
    return readMemory(memory_);
  }

  fs::path device_dir() const { return home_ / "updater" / kSerialText; }
  std::string settings() const { return ReadFile((device_dir() / ".settings").string()); }

  ScratchDir scratch_;
  const fs::path home_{scratch_.path()};
  std::unique_ptr<PeerProcess> peer_;
  std::unique_ptr<LocalUpdateServer> server_;
  std::string memory_;
};

TEST_F(Upgrade, FromAFileInUEIBytesModeTheModuleHoldsThePatchedImage) {
  IN_PRIVATE_NETWORK();
  // Chunks of 4096 bytes: one UEI value of more than 128 packets, whose sequence wraps.
  startModule("none", "4096");
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeBird(file, "4321", true).empty());
  const ToolResult result = run({"-U", "-d", kSerialText, "-t", "TCP", "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Update time: "), std::string::npos);
  EXPECT_EQ(memory(), expectedMemory(file.string()));
  // The device had no store entry: the record is made in its own entry.
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file.string()), std::string::npos);
  EXPECT_NE(settings().find("LAST_TRANSFER_DATE="), std::string::npos);
}

TEST_F(Upgrade, FromTheStoreInPacketModeTheBuildIsRecorded) {
  IN_PRIVATE_NETWORK();
  startModule();
  fs::create_directories(device_dir());
  const fs::path file = device_dir() / "1234.bird";
  ASSERT_FALSE(writeBird(file, "1234", false).empty());
  std::ofstream(device_dir() / ".settings") << "LATEST_DOWNLOAD=1234.bird\n";
  const ToolResult result = run({"-U", "-d", kSerialText, "-t", "TCP", "-m", "0", "-b", "1234"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(memory(), expectedMemory(file.string()));
  EXPECT_NE(settings().find("LATEST_TRANSFER=1234.bird"), std::string::npos) << settings();
  EXPECT_NE(settings().find("LATEST_DOWNLOAD=1234.bird"), std::string::npos);
}

const char* kServerConfig = R"({"devices": {"2181F0EE": {
    "builds": {"99528558": "2.12.1", "99528000": "2.11.0"},
    "current": "99528558", "firmware": "2.12.1"}}})";

TEST_F(Upgrade, DownloadAndUpdateInstallsExactlyTheDownloadedBuild) {
  IN_PRIVATE_NETWORK();
  startModule();
  server_ = std::make_unique<LocalUpdateServer>();
  server_->set_config(kServerConfig);
  const fs::path served = home_ / "served.bird";
  server_->add_build(kSerialText, "99528558", writeBird(served, "99528558", true));
  server_->add_build(kSerialText, "99528000", writeBird(home_ / "old.bird", "99528000", true));
  const ToolResult result = run({"-G", "-U", "-d", kSerialText, "-t", "TCP"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(memory(), expectedMemory(served.string()));
  EXPECT_NE(settings().find("LATEST_DOWNLOAD=99528558.bird"), std::string::npos);
  EXPECT_NE(settings().find("LATEST_TRANSFER=99528558.bird"), std::string::npos);
}

TEST_F(Upgrade, AFailedDownloadInstallsTheNewestStoredBuildSaysSoAndExitsOne) {
  IN_PRIVATE_NETWORK();
  startModule();
  server_ = std::make_unique<LocalUpdateServer>();
  server_->set_config(
      std::string(kServerConfig).insert(1, R"("fault": {"kind": "500", "ops": ["bird"]}, )"));
  fs::create_directories(device_dir());
  ASSERT_FALSE(writeBird(device_dir() / "1111.bird", "1111", true).empty());
  ASSERT_FALSE(writeBird(device_dir() / "2222.bird", "2222", true).empty());
  const ToolResult result = run({"-G", "-U", "-d", kSerialText, "-t", "TCP"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("download failed; installing stored build 2222"), std::string::npos)
      << result.out;
  EXPECT_EQ(memory(), expectedMemory((device_dir() / "2222.bird").string()));
  EXPECT_NE(settings().find("LATEST_TRANSFER=2222.bird"), std::string::npos);
}

// Files that cannot be installed never reach a module, override or not.
TEST_F(Upgrade, AFileWithoutFirmwareBlocksIsNeverInstalled) {
  const fs::path file = home_ / "loader-only.bird";
  std::ofstream(file.string() + ".json")
      << R"({"blocks": [{"type": 4, "build": "1", "version": "1.0.0", "serial": "2181F0EE",
           "model": "TS-USBC"}, {"type": 0, "address": 0, "image_fill": [1, 100]}]})";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/peers/bird_writer.py " +
                         file.string() + " --json " + file.string() + ".json")
                            .c_str()),
            0);
  const ToolResult result = run({"-U", "-d", kSerialText, "-f", file.string(), "-OVERRIDE"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Bird file has no firmware blocks; nothing to install"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(device_dir() / ".settings"));
}

// Each module fault ends in its message and exit status 1, with the store as it was.
struct FaultRun {
  const char* name;
  const char* fault;
  const char* message; // on the standard error stream
};

class UpgradeFault : public Upgrade, public ::testing::WithParamInterface<FaultRun> {};

TEST_P(UpgradeFault, EndsInItsMessageWithTheStoreUntouched) {
  IN_PRIVATE_NETWORK();
  const FaultRun& c = GetParam();
  startModule(c.fault);
  fs::create_directories(device_dir());
  ASSERT_FALSE(writeBird(device_dir() / "1234.bird", "1234", true).empty());
  const std::string before = "LATEST_DOWNLOAD=1234.bird\n";
  std::ofstream(device_dir() / ".settings") << before;
  const ToolResult result = run({"-U", "-d", kSerialText, "-t", "TCP", "-b", "1234"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
  EXPECT_EQ(settings(), before);
}

const FaultRun kFaultRuns[] = {
    {"ShortDataCount", "short-data-count", "Loader transfer failed"},
    {"SumMismatch", "sum-mismatch", "Loader transfer failed"},
    {"PrepareRefused", "prepare-refused", "Loader transfer failed"},
    {"BlockSizeZero", "block-size-zero", "Firmware transfer failed"},
    {"ShortWriteReply", "short-write-reply", "Firmware transfer failed"},
    {"RebootIgnored", "reboot-ignored", "Module did not restart after REBOOT"},
    {"NeverComesBack", "never-comes-back", "did not come back over TCP/IP"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UpgradeFault, ::testing::ValuesIn(kFaultRuns),
                         [](const ::testing::TestParamInfo<FaultRun>& info) {
                           return std::string(info.param.name);
                         });

// The module's connection drops once in the middle of a firmware block and the link
// reconnects by itself: the block's next try waits for the link to run again, and the update
// ends with the whole firmware in the module.
TEST_F(Upgrade, AConnectionDroppedInTheMiddleOfABlockIsWaitedForAndTheBlockSentAgain) {
  IN_PRIVATE_NETWORK();
  startModule("drop-mid-block");
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeBird(file, "4321", true).empty());
  const ToolResult result = run({"-U", "-d", kSerialText, "-t", "TCP", "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("  Retry 1"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("Firmware transfer failed"), std::string::npos) << result.err;
  EXPECT_EQ(memory(), expectedMemory(file.string()));
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file.string()), std::string::npos);
}

// -U -r: the module sits behind a router (address 2) on its I2C module network, at address 4
// next to another module; the tool finds the router by discovery, the module's address by
// scanning the router's network, and upgrades it through the router's link. The module's
// restarts into its loader and back take it off the router's network for a moment while the
// router's link stays up.
constexpr const char* kRouterText = "D272031D";

// The command line of the router (address 2, model 20) in the module network with the modules
// `behind` it on its module network ("ADDRESS:SERIAL:VERSION:MODEL:NAME"); it takes upgrades
// for those at `upgrade_at` and saves their memory at `memory` (with ".ADDRESS" when there
// are several). `more` follows.
std::vector<std::string> routerArgs(const std::string& memory,
                                    const std::vector<std::string>& upgrade_at,
                                    const std::vector<std::string>& behind,
                                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> args =
      module_peer::tcpArgs(netns::kModuleAddress, "2", kRouterText, "20",
                           {"--identity", "--version", "2.10.4", "--upgrade", "--memory-out",
                            memory, "--lifetime", "180"});
  for (const std::string& at : upgrade_at)
    args.insert(args.end(), {"--upgrade-at", at});
  for (const std::string& module : behind)
    args.insert(args.end(), {"--behind", module});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class RoutedUpgrade : public Upgrade {
protected:
  void startRouter(const std::string& fault,
                   std::vector<std::string> behind = {"4:2181F0EE:2.10.4:19:Target",
                                                      "0x1E:0C0FFEE1:2.10.4:22:Neighbour"}) {
    memory_ = (home_ / "memory.img").string();
    startPeer(peer_, routerArgs(memory_, {"4"}, behind, {"--fault", fault}));
  }

  // Ends the module: its "upgrade" line, what its loader took (DATA_UEI values, DATA packets)
  // and how often it rebooted.
  std::string endModule() {
    peer_->closeInput();
    std::string line;
    while (!(line = peer_->readLine()).empty() && line.rfind("upgrade ", 0) != 0) {
    }
    peer_->wait();
    return line;
  }

  // The module's line in the list of the router's network, or empty when it is not listed.
  std::string listed(const std::string& version, std::string* shown = nullptr) {
    const ToolResult result = run({"-D", "-r", kRouterText, "-t", "TCP"});
    if (shown) *shown = result.out + result.err;
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch);
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "    %08X  %02X       %02X      %-12s %3u.%u.%u ", kSerial,
                  4u, 2u, "TS-USBC", major, minor, patch);
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0) return line;
    return {};
  }
};

TEST_F(RoutedUpgrade, TheModuleBehindTheRouterHoldsThePatchedImageAndComesBackNew) {
  IN_PRIVATE_NETWORK();
  startRouter("none");
  ASSERT_FALSE(listed("2.10.4").empty()) << "the module is not on the router's network";
  const fs::path file = home_ / "new.bird";
  ASSERT_FALSE(writeNamingBird(file, "4321", kSerialText).empty());
  const ToolResult result = run({"-U", "-d", kSerialText, "-r", kRouterText, "-f", file.string()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Update time: "), std::string::npos) << result.out;
  // Back from its reboot, it answers through the router with the new firmware's version; it
  // may still be restarting when the tool ends, so the network is listed again for a while.
  std::string line, shown;
  for (int i = 0; i < 40 && line.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    line = listed("2.12.1", &shown);
  }
  EXPECT_FALSE(line.empty()) << "the module did not come back with 2.12.1:\n" << shown;
  EXPECT_NE(line.find("(      4321)"), std::string::npos) << line;
  // The loader answered in time to be asked for UEI-bytes mode, and took the whole firmware
  // in it.
  const std::string taken = endModule();
  EXPECT_EQ(taken.find("data_uei=0 "), std::string::npos) << taken;
  EXPECT_NE(taken.find(" data=0 reboots=1"), std::string::npos) << taken;
  EXPECT_EQ(memory(), expectedMemory(file.string()));
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file.string()), std::string::npos);
}

struct RoutedFaultRun {
  const char* name;
  const char* fault;
  std::vector<std::string> behind; // the router's network
  const char* message;             // on the standard error stream
};

class RoutedUpgradeFault : public RoutedUpgrade,
                           public ::testing::WithParamInterface<RoutedFaultRun> {};

TEST_P(RoutedUpgradeFault, EndsInItsMessageWithTheStoreUntouched) {
  IN_PRIVATE_NETWORK();
  const RoutedFaultRun& c = GetParam();
  startRouter(c.fault, c.behind);
  fs::create_directories(device_dir());
  ASSERT_FALSE(writeBird(device_dir() / "1234.bird", "1234", true).empty());
  const std::string before = "LATEST_DOWNLOAD=1234.bird\n";
  std::ofstream(device_dir() / ".settings") << before;
  const ToolResult result = run({"-U", "-d", kSerialText, "-r", kRouterText, "-b", "1234"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
  EXPECT_EQ(settings(), before);
}

const RoutedFaultRun kRoutedFaultRuns[] = {
    {"NeverComesBack",
     "never-comes-back",
     {"4:2181F0EE:2.10.4:19:Target"},
     "Module 2181F0EE did not come back through router D272031D after its loader started"},
    // After REBOOT the module answers through the router with its old firmware, or not at
    // all: the update is not reported done.
    {"RebootIgnored",
     "reboot-ignored",
     {"4:2181F0EE:2.10.4:19:Target"},
     "Module 2181F0EE did not come back through router D272031D with firmware 2.12.1 after "
     "REBOOT within 15 sec (last answer: serial number 2181F0EE, firmware 2.10.4)"},
    {"GoneAfterReboot",
     "gone-after-reboot",
     {"4:2181F0EE:2.10.4:19:Target"},
     "Module 2181F0EE did not come back through router D272031D with firmware 2.12.1 after "
     "REBOOT within 15 sec"},
    // Every address of the router's network is answered as absent, but for another module.
    {"NotOnTheNetwork",
     "none",
     {"4:0C0FFEE1:2.10.4:19:Other"},
     "could not find serial number [0x2181F0EE] on network"},
};

INSTANTIATE_TEST_SUITE_P(Faults, RoutedUpgradeFault, ::testing::ValuesIn(kRoutedFaultRuns),
                         [](const ::testing::TestParamInfo<RoutedFaultRun>& info) {
                           return std::string(info.param.name);
                         });

// -U --all over TCP/IP and behind a router: every module found in the network is updated
// with the file, its own serial number put in.

// The firmware blocks of `path` as module `serial` must hold them.
std::map<uint32_t, std::string> patchedMemory(const std::string& path, uint32_t serial) {
  BirdFile file(path.c_str());
  EXPECT_TRUE(file.ReplaceSerialNumber(serial));
  std::map<uint32_t, std::string> out;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    out[block.address] =
        std::string(reinterpret_cast<const char*>(block.data) + 4, block.length - 4);
  return out;
}

class FleetUpgrade : public Upgrade {
protected:
  // A module of its own process in the module network, found by discovery and readable by
  // an inventory, that takes upgrades.
  void startTcpModule(const char* serial, const std::string& memory) {
    peers_.emplace_back();
    startPeer(peers_.back(),
              module_peer::tcpArgs(netns::kModuleAddress, "4", serial, std::to_string(kModel),
                                   {"--identity", "--version", "2.10.4", "--upgrade",
                                    "--memory-out", memory, "--lifetime", "180"}));
  }

  // Where in the tool's output the lines of module `serial` begin and end.
  std::pair<size_t, size_t> span(const std::string& out, const std::string& serial) {
    return {out.find(serial + ": Updating from Birdfile"), out.find(serial + ": Update time:")};
  }

  std::vector<std::unique_ptr<PeerProcess>> peers_;
};

TEST_F(FleetUpgrade, OverTcpBothModulesOfTheNetworkAreUpdated) {
  IN_PRIVATE_NETWORK();
  const char* serials[] = {"3A000001", "3A000002"};
  for (const char* serial : serials)
    startTcpModule(serial, (home_ / (std::string(serial) + ".img")).string());
  const fs::path file = home_ / "fleet.bird";
  ASSERT_FALSE(writeNamingBird(file, "4321", "00000000").empty());
  const ToolResult result = run({"-U", "--all", "-t", "TCP", "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Fleet update: 2 updated, 0 failed, 0 skipped"), std::string::npos)
      << result.out;
  for (const char* serial : serials)
    EXPECT_NE(result.out.find(std::string("    ") + serial +
                              "  TS-USBC      2.10.4       2.12.1       4321        updated"),
              std::string::npos)
        << result.out;
  for (size_t i = 0; i < peers_.size(); ++i) {
    peers_[i]->wait();
    EXPECT_EQ(
        readMemory((home_ / (std::string(serials[i]) + ".img")).string()),
        patchedMemory(file.string(), static_cast<uint32_t>(std::stoul(serials[i], nullptr, 16))));
  }
}

TEST_F(FleetUpgrade, BehindARouterTheModulesGoOneAfterAnother) {
  IN_PRIVATE_NETWORK();
  memory_ = (home_ / "memory.img").string();
  ASSERT_NO_FATAL_FAILURE(startPeer(
      peer_,
      routerArgs(memory_, {"4", "6", "8"},
                 {"4:4B000004:2.10.4:19:A", "6:4B000006:2.10.4:19:B", "8:4B000008:2.10.4:19:C"})));
  const fs::path file = home_ / "fleet.bird";
  ASSERT_FALSE(writeNamingBird(file, "4321", "00000000").empty());

  const ToolResult result = run({"-U", "--all", "-r", kRouterText, "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Fleet update: 3 updated, 0 failed, 0 skipped"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("3 of 3 modules found, 1 at a time"), std::string::npos) << result.out;
  // The router's link carries one update at a time: each module's lines end before the
  // next module's begin.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const char* serial : {"4B000004", "4B000006", "4B000008"}) {
    spans.push_back(span(result.out, serial));
    ASSERT_NE(spans.back().first, std::string::npos) << result.out;
    ASSERT_NE(spans.back().second, std::string::npos) << result.out;
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    EXPECT_LT(spans[i - 1].second, spans[i].first) << result.out;
  peer_->wait();
  peer_.reset();
  for (const char* address : {"4", "6", "8"})
    EXPECT_EQ(
        readMemory(memory_ + "." + address),
        patchedMemory(file.string(), 0x4B000000u + static_cast<uint32_t>(std::stoul(address))));
}

// A stale or lying discovery answer places module 7B000001 at the address and port where
// module 7B000002 answers (the simulated module answers discovery as both). The tool must
// never take one for the other: the inventory lists the phantom as a serial number
// mismatch, a command for 7B000001 writes nothing into 7B000002 whatever the options, and a
// fleet update gives the one module one worker and updates it once, under its own number.
class PhantomModule : public FleetUpgrade {
protected:
  void startLiar() {
    memory_ = (home_ / "memory.img").string();
    startPeer(peer_, module_peer::tcpArgs(
                         netns::kModuleAddress, "4", kRealText, std::to_string(kModel),
                         {"--identity", "--version", "2.10.4", "--upgrade", "--memory-out", memory_,
                          "--discovery-claim", kPhantomText, "--lifetime", "180"}));
  }

  // Ends the module: its "upgrade" line (what its loader and firmware took, its reboots).
  std::string endModule() {
    peer_->closeInput();
    std::string line;
    while (!(line = peer_->readLine()).empty() && line.rfind("upgrade ", 0) != 0) {
    }
    peer_->wait();
    peer_.reset();
    return line;
  }

  static constexpr const char* kRealText = "7B000002";
  static constexpr const char* kPhantomText = "7B000001";
};

TEST_F(PhantomModule, IsListedAsAMismatchAndNothingIsWrittenUnderItsNumber) {
  IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(startLiar());

  const ToolResult listed = run({"-D", "-t", "TCP"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("    7B000001  [Error (3): Serial number mismatch, module 7B000002 "
                            "answers here]  [10.77.0.2]"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("    7B000002  04       04      TS-USBC        2.10.4 "),
            std::string::npos)
      << listed.out;
  const ToolResult json = run({"-D", "-t", "TCP", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("serial":"7B000001")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("error":3,"serial_mismatch":true,"reported_serial":"7B000002")"),
            std::string::npos)
      << json.out;

  // A file for 7B000001, with and without the override of the file's checks: refused before
  // the loader stage either way.
  const fs::path file = home_ / "phantom.bird";
  ASSERT_FALSE(writeNamingBird(file, "4321", kPhantomText).empty());
  for (const bool override : {true, false}) {
    std::vector<std::string> args = {"-U", "-d", kPhantomText, "-f", file.string()};
    if (override) args.push_back("-OVERRIDE");
    const ToolResult result = run(args);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    if (override) {
      EXPECT_NE(result.err.find("The module reached as 7B000001 at TCP/IP 10.77.0.2:"),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find(" is not it: it reports the serial number 7B000002; nothing was "
                                "written into it"),
                std::string::npos)
          << result.err;
    }
    EXPECT_EQ(result.out.find("Transferring loader"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("left untouched"), std::string::npos) << result.err;
  }
  // The override does not pass a file made for another module either (its own serial number
  // and no place for the module's).
  const fs::path other = home_ / "other.bird";
  ASSERT_FALSE(writeBird(other, "4321", false).empty());
  const ToolResult foreign = run({"-U", "-d", kRealText, "-f", other.string(), "-OVERRIDE"});
  EXPECT_EQ(foreign.status, 1) << foreign.out << foreign.err;
  EXPECT_NE(foreign.err.find("The file is for module 2181F0EE, not 7B000002; nothing was written"),
            std::string::npos)
      << foreign.err;

  const std::string taken = endModule();
  EXPECT_NE(taken.find("data_uei=0 data=0 reboots=0 loader=0"), std::string::npos) << taken;
  EXPECT_TRUE(readMemory(memory_).empty());
  EXPECT_FALSE(fs::exists(home_ / "updater" / kPhantomText / ".settings"));
}

TEST_F(PhantomModule, AFleetUpdateGivesTheOneModuleOneWorkerAndUpdatesItOnce) {
  IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(startLiar());
  const fs::path file = home_ / "fleet.bird";
  ASSERT_FALSE(writeNamingBird(file, "4321", "00000000").empty());

  const ToolResult result = run({"-U", "--all", "-t", "TCP", "-f", file.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Updating 2 of 2 modules found, 1 at a time"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Fleet update: 1 updated, 0 failed, 1 skipped"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("    7B000002  TS-USBC      2.10.4       2.12.1       4321        "
                            "updated"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("serial number mismatch: module 7B000002 answers at TCP/IP "
                            "10.77.0.2:"),
            std::string::npos)
      << result.out;
  const std::string taken = endModule();
  EXPECT_NE(taken.find(" reboots=1 "), std::string::npos) << taken;
  EXPECT_EQ(readMemory(memory_), patchedMemory(file.string(), 0x7B000002));
  EXPECT_FALSE(fs::exists(home_ / "updater" / kPhantomText));
}

} // namespace
