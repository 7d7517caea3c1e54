// The upgrade protocol step by step against the simulated module's upgrade persona over a
// loopback TCP link, and the persona's fault switches as one table.
#include "updater/UpdaterEntity.h"

#include "app/UpdaterDisplayInterface.h"
#include "device/Module.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/SimModule.h"
#include "peers/simmodule/UpgradePersona.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Module;
using simmodule::Bytes;
using Fault = simmodule::UpgradePersona::Fault;

// kSerial is given both to the system persona and to the link spec, so the connect below reaches
// this simulated module.
constexpr uint32_t kSerial = 0x2181F0EE;

// A display that records instead of drawing: progress counts start calls, last keeps the most
// recent fraction, and info and errors collect each message on its own line so tests can search
// them.
class QuietDisplay : public UpdaterDisplayInterface {
public:
  void display_progress(bool start) override { progress += start ? 1 : 0; }
  void update_progress(double fraction, const char*) override { last = fraction; }
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { info += std::string(text) + "\n"; }
  void error_message(const char* text) override { errors += std::string(text) + "\n"; }
  int progress = 0;
  double last = 0;
  std::string info, errors;
};

// Polls the condition every 5 ms until it holds or the deadline in milliseconds has passed. A
// condition that is already true returns at once without sleeping, and false means the time ran
// out.
bool eventually(const std::function<bool()>& condition, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A block image: the load address, big-endian, then `size` bytes of a pattern.
Bytes image(uint32_t address, size_t size, uint8_t seed = 1) {
  // The four address bytes come first, most significant first, so 0x8000 gives 00 00 80 00 before
  // the pattern.
  Bytes out{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  // The seed sets the starting state, and each step keeps bits 16 to 23 of the next state, so the
  // same seed and size always give the same bytes.
  uint32_t x = seed * 2654435761u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<uint8_t>(x >> 16));
  }
  return out;
}

// This is what the module should store for a block: everything after the four address bytes, which
// the block must have.
Bytes payload(const Bytes& block) {
  return Bytes(block.begin() + 4, block.end());
}

class UpgradeFixture : public ::testing::Test {
protected:
  // Brings up the simulated module on a TCP port at address 4, with the upgrade persona attached
  // before the system persona. It then connects a real Module straight to that port over loopback.
  // The fault and block size go only to the upgrade persona.
  void start(Fault fault, uint16_t blockSize = 256) {
    simmodule::Options options;
    options.address = 4;
    io = simmodule::Module::startTcp(options);
    ASSERT_TRUE(io);
    simmodule::UpgradePersona::Config config;
    config.address = 4;
    config.blockSize = blockSize;
    config.restartDownMs = 600;
    config.fault = fault;
    upgrade = std::make_shared<simmodule::UpgradePersona>(config);
    upgrade->attach(*io);
    system = std::make_shared<simmodule::Persona>(4, kSerial);
    simmodule::attachPersonas(*io, {system});
    module.reset(new Module(0));
    aOrbitConfig direct;
    direct.networkEnabled = false;
    direct.fallbackEnabled = false;
    // Network and fallback are both off, so the connection below comes from the spec alone.
    ASSERT_EQ(module->setConfig(direct), aErrNone);
    linkSpec spec{};
    spec.type = LINKTYPE_TCPIP;
    spec.serial_num = kSerial;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.ip_port = io->port();
    ASSERT_EQ(module->connectFromSpec(spec), aErrNone);
    ASSERT_EQ(module->getModuleAddress(), 4);
  }
  // The client Module goes first, while the simulated module it is linked to still runs. Then
  // streaming stops and the simulated module is released.
  void TearDown() override {
    module.reset();
    if (system) system->stopStreaming();
    io.reset();
  }

  // Loader stage: INIT, one loader block, LOAD. The module then restarts into its loader.
  void loaderStage(const Bytes& loader) {
    // Each stage gets a fresh entity. The size that TransferPrepare reports is not used here,
    // because LoaderTransfer takes no chunk size.
    UpdaterEntity entity;
    entity.init(module.get(), 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(loader.data(), loader.size(), 0, &size), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), loader.size()), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
  }

  // The module restarted into its loader: connect again on the same address and port.
  void comeBack() {
    // First waits up to 10 s for the simulated module to count a restart. Then it keeps
    // disconnecting and reconnecting, for up to 15 s, until the Module reports a connection.
    // Finally the upgrade persona must be running its loader.
    ASSERT_TRUE(eventually([&] { return io->observed().restarts >= 1; }, 10000));
    ASSERT_TRUE(eventually(
        [&] {
          if (module->isConnected()) return true;
          module->disconnect();
          return module->reconnect() == aErrNone;
        },
        15000));
    ASSERT_TRUE(upgrade->loaderRunning());
  }

  std::unique_ptr<simmodule::Module> io;
  std::shared_ptr<simmodule::UpgradePersona> upgrade;
  std::shared_ptr<simmodule::Persona> system;
  std::unique_ptr<Module> module;
  QuietDisplay display;
};

// The whole road in both data modes: the loader arrives whole, the firmware blocks land in
// memory exactly, and REBOOT drops the link.
class WholeUpgrade : public UpgradeFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeUpgrade, LoaderAndFirmwareArriveIntactAndTheModuleReboots) {
  // With true, the firmware blocks go in UEI byte mode after both support checks pass. With false,
  // the entity stays in its default packet mode.
  const bool uei = GetParam();
  start(Fault::None, 256);
  const Bytes loader = image(0x20000000, 300, 7);
  loaderStage(loader);
  comeBack();
  // The loader lands under its load address 0x20000000, with the four address bytes stripped.
  EXPECT_EQ(upgrade->loader().at(0x20000000), payload(loader));

  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  if (uei) {
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_TRUE(entity.ueiData);
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
  }
  // 4 + 1000 bytes with a block size of 256: chunks of 256, 256, 256 and 232.
  const std::vector<Bytes> blocks{image(0x8000, 1000, 2), image(0x10000, 3000, 3)};
  // Each block is prepared first, and at block size 256 the reported chunk size is 256. The 3000
  // byte block then goes as eleven chunks of 256 and one of 184.
  for (const Bytes& block : blocks) {
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
    EXPECT_EQ(size, 256);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), block.size(), size, display), aErrNone);
  }
  // The progress fraction reached the end during the last block.
  EXPECT_DOUBLE_EQ(display.last, 1.0);
  EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
  // After REBOOT the link is down and the persona has counted exactly one reboot. Memory holds
  // just the two firmware blocks, each under its own load address.
  EXPECT_FALSE(module->isConnected());
  EXPECT_EQ(upgrade->reboots(), 1);
  const auto memory = upgrade->memory();
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory.at(0x8000), payload(blocks[0]));
  EXPECT_EQ(memory.at(0x10000), payload(blocks[1]));
}

// Runs the whole road once per mode, with false named Packets and true named UEIBytes.
INSTANTIATE_TEST_SUITE_P(Modes, WholeUpgrade, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UEIBytes" : "Packets";
                         });

// 60 payload bytes at a chunk size of 26 go as 26, 26 and 8, which the debug log shows as 3
// blocks. Both sides of the logged sum comparison must equal the unsigned total computed below.
TEST_F(UpgradeFixture, PlainDataGoesInChunksOf26AndTheSumCoversEveryByte) {
  start(Fault::None);
  LogCapture log(DEBUG_Network_FIRM);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  Bytes block = image(0x100, 60, 9);
  block[4] = 0xFF; // bytes are summed unsigned
  block[5] = 0xFF;
  uint16_t size = 0;
  ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
  ASSERT_EQ(entity.LoaderTransfer(block.data(), block.size()), aErrNone);
  EXPECT_EQ(upgrade->loader().at(0x100), payload(block));
  const std::string text = log.take();
  EXPECT_NE(text.find("val_UPGRADE_DATA, 26}"), std::string::npos);
  EXPECT_NE(text.find("val_UPGRADE_DATA, 8}"), std::string::npos);
  uint32_t sum = 0;
  for (uint8_t b : payload(block))
    sum += b;
  char expected[64];
  std::snprintf(expected, sizeof expected, "[%08X == %08X][3 blocks]", sum, sum);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// A late reply to one request is never taken as the answer to the next one.
TEST_F(UpgradeFixture, ALateDuplicateReplyIsNotTakenForTheNextAnswer) {
  start(Fault::None);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  const Bytes block = image(0x200, 40, 4);
  uint16_t size = 0;
  io->duplicateNext(1); // the PREPARE reply [95, 7, 0, size] comes twice
  ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
  // Waits until both copies of the reply have left the simulated module, then 50 ms more, so the
  // second copy is already on the link when LoaderTransfer starts.
  ASSERT_TRUE(eventually([&] { return io->observed().packetsOut >= 2; }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), aErrNone);
}

// A 3 byte block is shorter than the four address bytes. Each call refuses it with aErrParam, size
// keeps its preset 7, and after a 50 ms grace the module has counted no new ordinary packets.
TEST_F(UpgradeFixture, BlocksWithoutALoadAddressAreRefusedBeforeAnythingIsSent) {
  start(Fault::None);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  const Bytes shortBlock{0x00, 0x01, 0x02};
  uint16_t size = 7;
  const uint64_t before = io->observed().ordinaryIn;
  EXPECT_EQ(entity.TransferPrepare(shortBlock.data(), 3, 0, &size), aErrParam);
  EXPECT_EQ(entity.LoaderTransfer(shortBlock.data(), 3), aErrParam);
  EXPECT_EQ(entity.FirmwareTransfer(shortBlock.data(), 3, 256, display), aErrParam);
  EXPECT_EQ(size, 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(io->observed().ordinaryIn, before);
}

// start() is never called, so io and the personas stay empty. TearDown still works because it
// checks system, and resetting empty pointers does nothing.
TEST_F(UpgradeFixture, AnEntityWithoutAModuleAnswersResource) {
  UpdaterEntity entity;
  entity.init(nullptr, 0, true, false);
  EXPECT_EQ(entity.LoaderInit(), aErrResource);
  EXPECT_EQ(entity.FirmwareWrite(10), aErrResource);
}

// ---------------------------------------------------------------------------------------
// Fault switches: each one and what the step facing it gives.

enum class Step {
  Data,
  Sum,
  Prepare,
  FirmwareBlock,
  Write,
  Load,
  Reboot,
  UEISupport,
  MidBlock,
  NeverBack
};

// One row of the table: the test name, the fault switched on in the persona, the step that meets
// it, and the error that step must return.
struct FaultCase {
  const char* name;
  Fault fault;
  Step step;
  aErr expected;
};

class FaultTable : public UpgradeFixture, public ::testing::WithParamInterface<FaultCase> {};

// Each case starts a fresh module with its fault at block size 256 and runs only the part of the
// protocol its step needs. The 600 byte block at 0x4000 serves every case.
TEST_P(FaultTable, EndsInTheStepsError) {
  const FaultCase& c = GetParam();
  start(c.fault, 256);
  LogCapture log(0);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  const Bytes block = image(0x4000, 600, 5);
  uint16_t size = 0;
  switch (c.step) {
  case Step::Data: {
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
    EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), c.expected);
    // The refused chunk went again a bounded number of times, and the transfer stopped.
    EXPECT_EQ(io->observed().ordinaryIn, 0u);
    // The first chunk of the 600 byte payload is 26 bytes, and the log must show that chunk
    // refused six times.
    EXPECT_NE(log.take().find("refused a 26 byte data chunk 6 times"), std::string::npos);
    break;
  }
  case Step::Sum:
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
    EXPECT_EQ(entity.LoaderTransfer(block.data(), block.size()), c.expected);
    EXPECT_NE(log.take().find("Unable to validate transfer"), std::string::npos);
    break;
  case Step::Prepare:
    // The preset value lets the check after the failing prepare show that size was left untouched.
    size = 77;
    EXPECT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, &size), c.expected);
    EXPECT_EQ(size, 77);
    break;
  case Step::FirmwareBlock: {
    loaderStage(image(0x20000000, 30));
    comeBack();
    UpdaterEntity firmware;
    firmware.init(module.get(), 0, true, false);
    ASSERT_EQ(firmware.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
    // With the BlockSizeZero fault the loader reports a chunk size of 0. FirmwareTransfer given
    // that 0 must end in aErrRange.
    EXPECT_EQ(size, 0);
    EXPECT_EQ(firmware.FirmwareTransfer(block.data(), block.size(), size, display), c.expected);
    break;
  }
  case Step::Write: {
    loaderStage(image(0x20000000, 30));
    comeBack();
    UpdaterEntity firmware;
    firmware.init(module.get(), 0, true, false);
    ASSERT_EQ(firmware.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
    EXPECT_EQ(firmware.FirmwareTransfer(block.data(), block.size(), size, display), c.expected);
    break;
  }
  case Step::Load: {
    // No LOAD reply: the module is reconnected after its restart and the second wait for a
    // reply times out, which the loader stage takes as a loader that does not answer.
    const Bytes loader = image(0x20000000, 30);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    ASSERT_EQ(entity.TransferPrepare(loader.data(), loader.size(), 0, &size), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), loader.size()), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), c.expected);
    EXPECT_TRUE(module->isConnected());
    EXPECT_TRUE(upgrade->loaderRunning());
    break;
  }
  case Step::NeverBack: {
    // With NeverComesBack, LoaderStart waits for the restarted module, times out, and leaves the
    // link down.
    const Bytes loader = image(0x20000000, 30);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    ASSERT_EQ(entity.TransferPrepare(loader.data(), loader.size(), 0, &size), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), loader.size()), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), c.expected);
    EXPECT_FALSE(module->isConnected());
    break;
  }
  case Step::Reboot: {
    loaderStage(image(0x20000000, 30));
    comeBack();
    UpdaterEntity firmware;
    firmware.init(module.get(), 0, true, false);
    // 1500 ms is the wait for the link to drop after REBOOT, and the error message reports it as
    // 1.5 sec.
    firmware.reboot_drop_wait_ms = 1500;
    EXPECT_EQ(firmware.LoaderReboot(display), c.expected);
    EXPECT_TRUE(module->isConnected());
    EXPECT_NE(display.errors.find("still up after 1.5 sec"), std::string::npos);
    break;
  }
  // c.expected is not read here. The case passes when the support check fails and ueiData stays
  // false.
  case Step::UEISupport:
    EXPECT_NE(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_FALSE(entity.ueiData);
    break;
  case Step::MidBlock: {
    loaderStage(image(0x20000000, 30));
    comeBack();
    UpdaterEntity firmware;
    firmware.init(module.get(), 0, true, false);
    ASSERT_EQ(firmware.TransferPrepare(block.data(), block.size(), 0, &size), aErrNone);
    // As with UEISupport, any result other than aErrNone passes. The entry for 0x4000 must exist,
    // since at() throws otherwise, yet hold no bytes.
    EXPECT_NE(firmware.FirmwareTransfer(block.data(), block.size(), size, display), aErrNone);
    EXPECT_TRUE(upgrade->memory().at(0x4000).empty());
    break;
  }
  }
}

// Each fault appears exactly once. Two faults share the Prepare step: a refusal gives
// aErrInvalidOption and silence gives aErrTimeout.
const FaultCase kFaults[] = {
    {"ShortDataCount", Fault::ShortDataCount, Step::Data, aErrPacket},
    {"SumMismatch", Fault::SumMismatch, Step::Sum, aErrInvalidOption},
    {"PrepareRefused", Fault::PrepareRefused, Step::Prepare, aErrInvalidOption},
    {"PrepareSilent", Fault::PrepareSilent, Step::Prepare, aErrTimeout},
    {"BlockSizeZero", Fault::BlockSizeZero, Step::FirmwareBlock, aErrRange},
    {"ShortWriteReply", Fault::ShortWriteReply, Step::Write, aErrInvalidOption},
    {"SilentLoad", Fault::SilentLoad, Step::Load, aErrTimeout},
    {"RebootIgnored", Fault::RebootIgnored, Step::Reboot, aErrTimeout},
    {"NoUEIBytes", Fault::NoUEIBytes, Step::UEISupport, aErrNone},
    {"DropMidBlock", Fault::DropMidBlock, Step::MidBlock, aErrNone},
    {"NeverComesBack", Fault::NeverComesBack, Step::NeverBack, aErrTimeout},
};

// Each case is named by its name field, so names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Switches, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
