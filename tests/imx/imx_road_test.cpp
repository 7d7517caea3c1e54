// The i.MX recovery road through the binary: the recovery loader written through the
// simulated SDP boot ROM (on a pseudo-terminal, or on an emulated hidraw device), the loader
// coming up on the emulated USB bus when the ROM jumps into it (serial number DEADDEAD,
// answering the chip identifier and the upgrade protocol's firmware stage), and every fault
// ending in an error and exit status 1.
#include "../bootrom/HidSdpRom.h"
#include "../bootrom/UartSdpRom.h"
#include "HostedRun.h"
#include "app/UpdaterDisplayInterface.h"
#include "link/Tessarine-C.h"
#include "link/aError.h"
#include "peers/simmodule/LoaderPersona.h"
#include "peers/simmodule/UpgradePersona.h"
#include "peers/simmodule/UsbDevice.h"
#include "store/BirdFile.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScratchDir.h"
#include "updater/RecoveryImxInternal.h"
#include "updater/StopToken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using simmodule::Bytes;
using simmodule::UpgradePersona;

constexpr uint32_t kUnset = 0xDEADDEAD;
constexpr uint32_t kSerial = 0x12345678;
constexpr uint32_t kOther = 0x0BADF00D;
// The identifier as the loader answers it (subindex 0 to 3), and as the tool shows it.
const std::array<uint32_t, 4> kIdentifier = {0x44444444, 0x33333333, 0x22222222, 0x11111111};
const char* const kShown = "[ 11111111 22222222 33333333 44444444 ]";
const char* const kFingerprintQuery = "fp=11111111%2022222222%2033333333%2044444444";

std::string serialText(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char x[3];
  for (uint8_t b : bytes) {
    std::snprintf(x, sizeof x, "%02x", b);
    out += x;
  }
  return out;
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A recovery image: two loader blocks and where the loader starts, then the firmware.
const Bytes kLoaderA = pattern(1500, 1), kLoaderB = pattern(300, 2);
const std::map<uint32_t, Bytes> kFirmware = {{0x60000000, pattern(3000, 3)},
                                             {0x60010000, pattern(700, 4)}};

std::string image_json(const std::string& serial) {
  std::ostringstream json;
  json << "{\"blocks\": [{\"type\": 4, \"build\": \"7\", \"version\": \"1.0.0\", \"serial\": \""
       << serial << "\", \"model\": \"MTM-IO\"}";
  json << ", {\"type\": 0, \"address\": " << 0x20000000u << ", \"image_hex\": \"" << hex(kLoaderA)
       << "\"}";
  json << ", {\"type\": 0, \"address\": " << 0x20002000u << ", \"image_hex\": \"" << hex(kLoaderB)
       << "\"}";
  json << ", {\"type\": 5, \"address\": " << 0x20000100u << "}";
  for (const auto& [address, bytes] : kFirmware)
    json << ", {\"type\": 1, \"address\": " << address << ", \"image_hex\": \"" << hex(bytes)
         << "\"}";
  json << "]}";
  return json.str();
}

// The recovery loader as it shows on USB once the ROM has jumped into it: a module with
// the given serial number that answers the identifier and takes firmware. Leaves the bus
// when it restarts (REBOOT after the firmware, or a reset), as a real one does.
class RecoveryLoader {
public:
  RecoveryLoader(simmodule::UsbBus& bus, uint32_t serial,
                 UpgradePersona::Fault fault = UpgradePersona::Fault::None,
                 bool refuseIdentifier = false)
      : bus_(bus), serial_(serial) {
    module_ = simmodule::Module::startTcp();
    UpgradePersona::Config upgrade;
    upgrade.loaderFromStart = true;
    upgrade.fault = fault;
    upgrade.restartDownMs = 200;
    upgrade_ = std::make_unique<UpgradePersona>(upgrade);
    simmodule::LoaderPersona::Config loader;
    loader.identifier = kIdentifier;
    loader.refuseIdentifier = refuseIdentifier;
    loader.restartDownMs = 200;
    persona_ = std::make_unique<simmodule::LoaderPersona>(loader);
    if (module_) {
      upgrade_->attach(*module_);
      persona_->attach(*module_);
    }
  }
  bool ready() const { return module_ != nullptr; }

  void plug() {
    simmodule::UsbIdentity identity;
    identity.vendor = TESSARINE_USB_VENDOR_ID;
    identity.product = 0x0012;
    identity.serial = serialText(serial_);
    device_ = bus_.plug(identity, module_.get());
    EXPECT_NE(device_, nullptr);
  }

  // Called while the tool runs: comes up once `jumped` holds, leaves when restarted.
  void follow(bool jumped) {
    if (!plugged_ && jumped) {
      plug();
      plugged_ = true;
    }
    if (device_ && !removed_ && (upgrade_->reboots() > 0 || persona_->resets() > 0)) {
      bus_.remove(device_);
      removed_ = true;
    }
  }

  // Leaves the bus, should it still be there.
  void leave() {
    if (device_ && !removed_) bus_.remove(device_);
    removed_ = true;
  }

  bool appeared() const { return plugged_; }
  const UpgradePersona& upgrade() const { return *upgrade_; }
  const simmodule::LoaderPersona& persona() const { return *persona_; }
  std::map<uint32_t, Bytes> firmware() const { return upgrade_->memory(); }

private:
  simmodule::UsbBus& bus_;
  const uint32_t serial_;
  std::unique_ptr<simmodule::Module> module_;
  std::unique_ptr<UpgradePersona> upgrade_;
  std::unique_ptr<simmodule::LoaderPersona> persona_;
  simmodule::UsbDevice* device_ = nullptr;
  bool plugged_ = false;
  bool removed_ = false;
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool startsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class ImxRoad : public ::testing::Test {
protected:
  void SetUp() override {
    bus = simmodule::UsbBus::create();
    if (!bus) GTEST_SKIP() << "needs umockdev's preload: run through ctest or run_mocked.sh";
  }
  void TearDown() override {
    Tessarine_libusb_exit();
    hid.reset();
    bus.reset();
    loaders.clear();
  }

  RecoveryLoader& loader(uint32_t serial = kUnset,
                         UpgradePersona::Fault fault = UpgradePersona::Fault::None,
                         bool refuseIdentifier = false) {
    loaders.push_back(std::make_unique<RecoveryLoader>(*bus, serial, fault, refuseIdentifier));
    EXPECT_TRUE(loaders.back()->ready());
    return *loaders.back();
  }

  std::string bird(const std::string& name, const std::string& json) {
    const std::string path = scratch.path() + "/" + name;
    std::ofstream(path + ".json") << json;
    const std::string command = "/usr/bin/python3 " SOURCE_DIR "/peers/bird_writer.py '" + path +
                                "' --json '" + path + ".json'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  // Runs the tool; the loader comes up on the bus once `jumped` holds.
  ToolResult run(const std::vector<std::string>& args, RecoveryLoader* comes_up,
                 const std::function<bool()>& jumped) {
    std::vector<std::string> argv = {UPDATER_EXE, "-i", scratch.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult r = RunHosted(argv, [&] {
      if (comes_up) comes_up->follow(jumped());
    });
    EXPECT_NE(r.status, -1) << "updater was killed or did not end";
    return r;
  }

  ToolResult runUart(UartSdpRom& rom, const std::vector<std::string>& args,
                     RecoveryLoader* comes_up) {
    return run(args, comes_up, [&rom] { return rom.jumped(); });
  }

  HidSdpRom& hidRom() {
    hid = std::make_unique<HidSdpRom>(0x1FC9, 0x0130, bus->testbed());
    return *hid;
  }
  ToolResult runHid(const std::vector<std::string>& args, RecoveryLoader* comes_up) {
    bool gone = false;
    return run(args, comes_up, [this, &gone] {
      // The ROM's device leaves the bus once it has jumped.
      if (!gone && hid->jump() >= 0) {
        hid->leave();
        gone = true;
      }
      return gone;
    });
  }

  // The recovery's firmware stage in this process, with `l` (when given) leaving the bus when
  // it restarts.
  bool recover(RecordingDisplay& display, BirdFile& file, RecoveryLoader* l) {
    std::future<bool> done = std::async(std::launch::async, [&display, &file] {
      return _recover_firmware_imx(display, file, 0, false, nullptr);
    });
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (l) l->follow(true);
    return done.get();
  }

  // The store entry DEADDEAD with its latest download: the default recovery image.
  void defaultLoaderInStore() {
    const std::string dir = scratch.path() + "/updater/DEADDEAD";
    mkdir((scratch.path() + "/updater").c_str(), 0755);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    bird("updater/DEADDEAD/7.bird", image_json("DEADDEAD"));
    std::ofstream(dir + "/.settings") << "LATEST_DOWNLOAD=7.bird\n";
  }

  static void expectFirmware(const RecoveryLoader& l) {
    const std::map<uint32_t, Bytes> memory = l.firmware();
    EXPECT_EQ(memory.size(), kFirmware.size());
    for (const auto& [address, bytes] : kFirmware) {
      auto found = memory.find(address);
      ASSERT_NE(found, memory.end()) << std::hex << address;
      EXPECT_TRUE(found->second == bytes) << "firmware at " << std::hex << address;
    }
    EXPECT_EQ(l.upgrade().reboots(), 1);
  }

  ScratchDir scratch;
  std::unique_ptr<simmodule::UsbBus> bus;
  std::unique_ptr<HidSdpRom> hid;
  std::vector<std::unique_ptr<RecoveryLoader>> loaders;
};

// Over the UART, from a file: the ROM takes the loader after the LPC probe's stray bytes,
// jumps where the image says, and the loader takes the firmware.
TEST_F(ImxRoad, RecoveryOverTheUartFromAFile) {
  const std::string file = bird("recovery.bird", image_json(serialText(kSerial)));
  UartSdpRom rom;
  ASSERT_FALSE(rom.port.empty());
  RecoveryLoader& l = loader();
  const ToolResult r = runUart(
      rom, {"-U", "-t", "RECOVER", "-s", rom.port, "-d", serialText(kSerial), "-f", file}, &l);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  const std::vector<std::string> lines = rom.finish();
  EXPECT_TRUE(startsWith(lines, "junk ")) << "the LPC probe reached the ROM first";
  EXPECT_TRUE(has(lines, "load 20000000 " + hex(kLoaderA)));
  EXPECT_TRUE(has(lines, "load 20002000 " + hex(kLoaderB)));
  EXPECT_TRUE(has(lines, "jump 20000100"));
  expectFirmware(l);
}

// Over emulated hidraw, the fingerprint command with the default loader from the store
// entry DEADDEAD: the identifier is read from the loader, which is then restarted.
TEST_F(ImxRoad, FingerprintOverHidWithTheDefaultLoader) {
  defaultLoaderInStore();
  HidSdpRom& rom = hidRom();
  RecoveryLoader& l = loader();
  const ToolResult r = runHid({"-N", "-s", "USB"}, &l);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kShown), std::string::npos) << r.out;
  EXPECT_EQ(rom.jump(), 0x20000100);
  ASSERT_EQ(rom.loads().size(), 2u);
  EXPECT_TRUE(rom.loads()[1].second == kLoaderB);
  EXPECT_EQ(l.persona().resets(), 1) << "the loader is restarted after the read";
  EXPECT_TRUE(l.firmware().empty());
}

// Over emulated hidraw, from a file with the module's serial number given.
TEST_F(ImxRoad, RecoveryOverHidFromAFile) {
  const std::string file = bird("recovery.bird", image_json(serialText(kSerial)));
  HidSdpRom& rom = hidRom();
  RecoveryLoader& l = loader();
  const ToolResult r =
      runHid({"-U", "-t", "RECOVER", "-s", "USB", "-d", serialText(kSerial), "-f", file}, &l);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rom.jump(), 0x20000100);
  expectFirmware(l);
}

// Over emulated hidraw, the recovery with the server's "fix" answer: the default loader is
// downloaded for DEADDEAD first. A working module of another serial number on the same bus
// is left alone.
TEST_F(ImxRoad, RecoveryOverHidWithTheServersAnswer) {
  LocalUpdateServer server;
  server.add_build("DEADDEAD", "7", slurp(bird("7.bird", image_json("DEADDEAD"))));
  server.add_build(serialText(kSerial), "8",
                   slurp(bird("8.bird", image_json(serialText(kSerial)))));
  server.set_config(std::string("{\"recovery\": {\"") + std::string(kShown).substr(2, 35) +
                    "\": {\"serial\": \"" + serialText(kSerial) +
                    "\", \"build\": \"8\"}}, \"devices\": {"
                    "\"DEADDEAD\": {\"builds\": {\"7\": \"1.0.0\"}, \"current\": \"7\","
                    " \"firmware\": \"1.0.0\"}, \"" +
                    serialText(kSerial) +
                    "\": {\"builds\": {\"8\": \"1.0.0\"}, \"current\": \"8\","
                    " \"firmware\": \"1.0.0\"}}}");
  RecoveryLoader& other = loader(kOther);
  other.plug();
  hidRom();
  RecoveryLoader& l = loader();
  const ToolResult r = runHid({"-U", "-t", "RECOVER", "-s", "USB", "-u", server.url()}, &l);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectFirmware(l);
  EXPECT_TRUE(other.firmware().empty());
  bool asked = false;
  for (const std::string& q : server.queries())
    asked = asked || (q.find("op=fix") != std::string::npos &&
                      q.find(kFingerprintQuery) != std::string::npos);
  EXPECT_TRUE(asked) << "no fix request with the fingerprint";
}

// Every fault on the road is an error and exit status 1.
TEST_F(ImxRoad, FaultsEndWithAnErrorAndExitStatus1) {
  const std::string file = bird("recovery.bird", image_json(serialText(kSerial)));
  const struct {
    const char* name;
    std::vector<std::string> rom_faults;
    bool loader_appears;
    uint32_t loader_serial;
    UpgradePersona::Fault fault;
    bool refuse_identifier;
    const char* error;
  } rows[] = {
      {"ROM error status",
       {"--early", "1024"},
       false,
       kUnset,
       UpgradePersona::Fault::None,
       false,
       "did not take the recovery loader"},
      {"no completion word",
       {"--no-complete"},
       false,
       kUnset,
       UpgradePersona::Fault::None,
       false,
       "did not take the recovery loader"},
      {"loader never appears",
       {},
       false,
       kUnset,
       UpgradePersona::Fault::None,
       false,
       "did not appear on USB"},
      {"loader with another serial",
       {},
       true,
       kOther,
       UpgradePersona::Fault::None,
       false,
       "did not appear on USB"},
      {"identifier refused",
       {},
       true,
       kUnset,
       UpgradePersona::Fault::None,
       true,
       "Could not read the chip identifier"},
      {"firmware stage fails",
       {},
       true,
       kUnset,
       UpgradePersona::Fault::PrepareRefused,
       false,
       "Failed to transfer firmware"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UartSdpRom rom(row.rom_faults);
    ASSERT_FALSE(rom.port.empty());
    RecoveryLoader& l = loader(row.loader_serial, row.fault, row.refuse_identifier);
    const ToolResult r =
        runUart(rom, {"-U", "-t", "RECOVER", "-s", rom.port, "-d", serialText(kSerial), "-f", file},
                row.loader_appears ? &l : nullptr);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    rom.finish();
    EXPECT_EQ(l.upgrade().reboots(), 0);
    l.leave();
  }
}

// With no serial number known, the recovery takes only the recovery loader: a working
// module of another serial number that happens to be first on the bus is never flashed.
TEST_F(ImxRoad, RecoveryWithoutASerialNumberTakesOnlyTheLoader) {
  const std::string path = bird("recovery.bird", image_json("DEADDEAD"));
  BirdFile file(path.c_str());
  RecoveryLoader& other = loader(kOther);
  other.plug();
  RecordingDisplay display;
  EXPECT_FALSE(recover(display, file, nullptr));
  EXPECT_TRUE(has(display.errors, "Could not connect to device"));
  EXPECT_TRUE(other.firmware().empty()) << "a module that is not the loader was flashed";

  Tessarine_libusb_exit();
  RecoveryLoader& l = loader();
  l.follow(true); // on the bus once, as one device (recover() follows it from here on)
  display.errors.clear();
  EXPECT_TRUE(recover(display, file, &l)) << ::testing::PrintToString(display.errors);
  expectFirmware(l);
  EXPECT_TRUE(other.firmware().empty());
}

// Two recovery loaders on the bus, both showing the unset serial number: nothing tells which
// one is the module meant, so the recovery takes neither and says why.
TEST_F(ImxRoad, TwoLoadersWithTheUnsetSerialNumberAreNeverGuessedBetween) {
  const std::string path = bird("recovery.bird", image_json("DEADDEAD"));
  BirdFile file(path.c_str());
  RecoveryLoader& first = loader();
  RecoveryLoader& second = loader();
  first.plug();
  second.plug();
  RecordingDisplay display;
  EXPECT_FALSE(recover(display, file, nullptr));
  EXPECT_TRUE(has(display.errors,
                  "Several recovery loaders on USB show the same serial number; which one is the "
                  "module cannot be told, so none is used. Leave only the module to recover "
                  "plugged in."))
      << ::testing::PrintToString(display.errors);
  EXPECT_TRUE(first.firmware().empty());
  EXPECT_TRUE(second.firmware().empty());
}

} // namespace
