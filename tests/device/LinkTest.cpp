// Link and Module connection behaviour, raw packets, the packet log, and routed modules
// sharing their router's link.
#include "device/autoGen_SystemClass_CPP.h"
#include "link/aDebugging.h"
#include "link/aLink.h"
#include "tests/device/DeviceSupport.h"
#include "tests/support/ScratchDir.h"

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>

namespace devicetest {
namespace {

using Merovant::Tessarine::SystemClass;

// Programs built against an earlier libtessarine.so.2 allocate aOrbitConfig themselves and
// hand it to getConfig(), which writes a whole one: its size and layout stay as shipped.
struct ShippedOrbitConfig {
  bool networkEnabled;
  bool fallbackEnabled;
  bool loopbackOnly;
  uint16_t serverPort;
  uint32_t interfaceAddress;
};
static_assert(sizeof(aOrbitConfig) == sizeof(ShippedOrbitConfig), "aOrbitConfig grew");
static_assert(alignof(aOrbitConfig) == alignof(ShippedOrbitConfig), "aOrbitConfig realigned");
static_assert(offsetof(aOrbitConfig, serverPort) == offsetof(ShippedOrbitConfig, serverPort) &&
                  offsetof(aOrbitConfig, interfaceAddress) ==
                      offsetof(ShippedOrbitConfig, interfaceAddress),
              "aOrbitConfig's fields moved");

TEST(LinkObject, ConfigurationDefaultsAndNames) {
  aOrbitConfig config;
  EXPECT_TRUE(config.networkEnabled);
  EXPECT_TRUE(config.fallbackEnabled);
  EXPECT_TRUE(config.loopbackOnly);
  EXPECT_EQ(config.serverPort, 0);
  const uint8_t* address = reinterpret_cast<const uint8_t*>(&config.interfaceAddress);
  EXPECT_EQ(address[0], 127);
  EXPECT_EQ(address[3], 1);

  const std::string longName(2000, 'n');
  Link link(longName.c_str());
  EXPECT_EQ(std::string(link.getName()), longName.substr(0, 1024));
  linkSpec spec{};
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);
  EXPECT_EQ(link.getStatus(), 8u);
  EXPECT_FALSE(link.isConnected());
}

TEST(LinkObject, ConnectionsThatCannotBeMade) {
  struct Case {
    const char* name;
    linkType type;
    bool network;
    aErr expected;
  } cases[] = {
      {"network client without networking", 5, false, aErrConfiguration},
      {"unknown transport", 9, false, aErrMode},
      {"usb module that is not there", LINKTYPE_USB, false, aErrConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linkSpec spec{};
    spec.type = c.type;
    Link link("Link");
    aOrbitConfig config = directConfig();
    config.networkEnabled = c.network;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    ASSERT_EQ(link.setLinkSpecifier(spec), aErrNone);
    EXPECT_EQ(link.connect(), c.expected);
    EXPECT_FALSE(link.isConnected());
  }
  Link none("Link");
  EXPECT_EQ(none.connect(), aErrConfiguration);
  uint8_t address = 9;
  EXPECT_EQ(none.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(none.sendPacket(4, 1, 0, nullptr), aErrConnection);
  EXPECT_EQ(none.enablePacketLog("/dev/null"), aErrConfiguration);
  Link other("Other");
  EXPECT_EQ(none.connectThroughLinkModule(other), aErrInitialization);
}

TEST(LinkObject, DiscoveryThatFindsNothingGivesNotFound) {
  // Nothing answers TCP/IP discovery here; without fallback that is the answer.
  Link link("Link");
  ASSERT_EQ(link.setConfig(directConfig()), aErrNone);
  EXPECT_EQ(link.discoverAndConnect(LINKTYPE_TCPIP, 0x0BADF00D), aErrNotFound);
  Module module(0);
  EXPECT_EQ(module.connect(LINKTYPE_USB, 0), aErrParam);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

TEST(LinkObject, FallbackTriesTheOtherFamilyOnce) {
  aTessarineDebuggingEnable = 1;
  aTessarineDebuggingLevel = aDEBUG_LINK;
  testing::internal::CaptureStdout();
  Link link("Link");
  aOrbitConfig config = directConfig();
  config.fallbackEnabled = true;
  ASSERT_EQ(link.setConfig(config), aErrNone);
  const aErr withFallback = link.discoverAndConnect(LINKTYPE_USB, 0x0BADF00D);
  config.fallbackEnabled = false;
  ASSERT_EQ(link.setConfig(config), aErrNone);
  const aErr without = link.discoverAndConnect(LINKTYPE_USB, 0x0BADF00D);
  const std::string out = testing::internal::GetCapturedStdout();
  aTessarineDebuggingEnable = 0;
  aTessarineDebuggingLevel = 0;
  EXPECT_EQ(withFallback, aErrNotFound);
  EXPECT_EQ(without, aErrNotFound);
  EXPECT_EQ(occurrences(out, "Executing Fallback - old type: 1 - new type: 4\n"), 1u) << out;
}

using Connected = SimFixture;

TEST_F(Connected, ChangesWhileConnectedAreRefused) {
  EXPECT_EQ(link().setLinkSpecifier(tcpSpec(io->port())), aErrBusy);
  EXPECT_EQ(link().setConfig(directConfig()), aErrMode);
  EXPECT_EQ(link().connect(), aErrConnection);
  EXPECT_EQ(module->connectFromSpec(tcpSpec(io->port())), aErrBusy);
  EXPECT_EQ(link().getStatus(), 2u);
}

TEST_F(Connected, RawPacketsAreCheckedAndMatchedOnTheirPrefix) {
  uint8_t data[28] = {};
  EXPECT_EQ(link().sendPacket(4, 0x60, 28, data), aErrParam);
  EXPECT_EQ(link().sendPacket(3, 0x60, 1, data), aErrPacket);
  EXPECT_EQ(link().sendPacket(0, 0x60, 1, data), aErrPacket);
  ASSERT_EQ(link().sendPacket(4, 0x60, 27, data), aErrNone);
  ASSERT_TRUE(io->waitUntil([](const simmodule::Observed& o) { return o.ordinaryIn >= 1; }, 5000));
  const auto received = io->takeReceived();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data.size(), 28u);

  // A reply from another address is taken on its first data bytes alone.
  ASSERT_TRUE(io->send(simmodule::Packet{10, {0x61, 0x05, 0x09}}));
  const uint8_t prefix[2] = {0x61, 0x05};
  uint8_t length = 2;
  uint8_t buffer[28];
  ASSERT_EQ(link().receivePacket(4, prefix, &length, buffer), aErrNone);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(buffer[2], 0x09);
  length = 2;
  EXPECT_EQ(link().receivePacket(4, prefix, &length, buffer), aErrTimeout);
}

// The engine's outgoing queue fills while the module reads nothing: the put's refusal is
// what sendPacket reports.
TEST_F(Connected, SendPacketReportsTheQueuesRefusal) {
  io->stallReader(true);
  const uint8_t data[27] = {};
  aErr err = aErrNone;
  for (int i = 0; i < 2000000 && err == aErrNone; ++i)
    err = link().sendPacket(4, 0x60, sizeof data, data);
  // The queue's own refusal (full, or a put that timed out waiting for room).
  EXPECT_TRUE(err == aErrOverrun || err == aErrTimeout || err == aErrConnection) << err;
  io->stallReader(false);
}

TEST_F(Connected, DisconnectAndReconnectReachTheSameModule) {
  ASSERT_EQ(module->disconnect(), aErrNone);
  EXPECT_FALSE(module->isConnected());
  EXPECT_EQ(module->getStatus(), 8u);
  module->setModuleAddress(0);
  ASSERT_EQ(module->reconnect(), aErrNone);
  EXPECT_EQ(module->getModuleAddress(), 4);
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Connected, PacketLogWritesTrafficToItsFile) {
  const std::string path = testing::TempDir() + "/device_packet.log";
  std::remove(path.c_str());
  ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
  const uint8_t echo[2] = {0x42, 0x43};
  ASSERT_EQ(module->debug(echo, sizeof echo), aErrNone);
  ASSERT_TRUE(eventually(
      [&] { return readFile(path).find("< 0x4 0x3 0x17 0x42 0x43") != std::string::npos; }));
  ASSERT_EQ(module->disablePacketLog(), aErrNone);
  const std::string log = readFile(path);
  EXPECT_NE(log.find(std::string("6 < START") + '\0' + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("5 > 0x4 0x3 0x17 0x42 0x43 \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("5 < 0x4 0x3 0x17 0x42 0x43 \r\n"), std::string::npos) << log;
  // Enabled again, then the Module goes away with its logger running.
  ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
  module.reset();
}

// A packet log whose file cannot be opened says why and switches nothing on: neither the
// engine's record ring (traffic would pile up in it with nobody reading) nor a logger. A
// later call with a good path still works.
TEST_F(Connected, PacketLogThatCannotOpenItsFileFailsAndStaysOff) {
  ScratchDir dir;
  // The engine link the Module uses, shared through its use count.
  aLinkRef id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), io->port());
  ASSERT_NE(id, 0u);
  struct Case {
    const char* name;
    std::string path;
    aErr expected;
  } cases[] = {
      {"missing directory", dir.path() + "/missing/packet.log", aErrNotFound},
      {"a directory", dir.path(), aErrMode},
  };
  const uint8_t echo[2] = {0x42, 0x43};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(module->enablePacketLog(c.path.c_str()), c.expected);
    ASSERT_EQ(module->debug(echo, sizeof echo), aErrNone);
    uint8_t type = 0;
    uint8_t length = 64;
    uint8_t record[64];
    EXPECT_NE(aLink_PacketDebug_Read(id, &type, &length, record), aErrNone)
        << "the engine recorded traffic for a log that failed to start";
  }
  const std::string good = dir.path() + "/packet.log";
  ASSERT_EQ(module->enablePacketLog(good.c_str()), aErrNone);
  ASSERT_EQ(module->debug(echo, sizeof echo), aErrNone);
  EXPECT_TRUE(eventually(
      [&] { return readFile(good).find("< 0x4 0x3 0x17 0x42 0x43") != std::string::npos; }));
  ASSERT_EQ(module->disablePacketLog(), aErrNone);
  aLink_Destroy(&id);
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A reset drops the engine's packet log under the running logger: every read fails from
// then on, and the logger must wait between attempts instead of spinning.
TEST_F(Connected, PacketLogReaderDoesNotSpinWhenItsLogIsGone) {
  const std::string path = testing::TempDir() + "/device_packet_reset.log";
  ASSERT_EQ(link().enablePacketLog(path.c_str()), aErrNone);
  ASSERT_EQ(link().reset(), aErrNone);
  ASSERT_TRUE(eventually([&] { return link().isConnected(); }));
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double used = cpuSeconds() - before;
  EXPECT_LT(used, 0.1) << "CPU seconds used while idle";
}

// A router at address 2 with two modules behind it, all on one TCP connection.
class Routed : public ::testing::Test {
protected:
  void SetUp() override {
    simmodule::Options options;
    options.address = 2;
    io = simmodule::Module::startTcp(options);
    ASSERT_TRUE(io);
    routerPersona = std::make_shared<simmodule::Persona>(2, 0x0000AAAA);
    behind6 = std::make_shared<simmodule::Persona>(6, 0x0000BBBB);
    behind8 = std::make_shared<simmodule::Persona>(8, 0x0000CCCC);
    simmodule::attachPersonas(*io, {routerPersona, behind6, behind8});
    router.reset(new Module(0));
    ASSERT_EQ(router->setConfig(directConfig()), aErrNone);
    ASSERT_EQ(router->connectFromSpec(tcpSpec(io->port(), 0x0000AAAA)), aErrNone);
    ASSERT_EQ(router->getModuleAddress(), 2);
  }
  void TearDown() override {
    router.reset();
    io.reset();
  }

  std::unique_ptr<simmodule::Module> io;
  std::shared_ptr<simmodule::Persona> routerPersona, behind6, behind8;
  std::unique_ptr<Module> router;
};

TEST_F(Routed, ModulesBehindTheRouterShareItsLink) {
  Module six(6, true, 0), eight(8, true, 0);
  ASSERT_EQ(six.connectThroughLinkModule(router.get()), aErrNone);
  ASSERT_EQ(eight.connectThroughLinkModule(router.get()), aErrNone);
  EXPECT_EQ(io->observed().connections, 1u);
  EXPECT_EQ(six.getModuleAddress(), 6);
  EXPECT_FALSE(six.getNetworkingMode());
  EXPECT_EQ(six.connectThroughLinkModule(router.get()), aErrNone); // already connected

  const struct {
    Module* module;
    uint32_t serial;
  } cases[] = {{router.get(), 0x0000AAAA}, {&six, 0x0000BBBB}, {&eight, 0x0000CCCC}};
  for (const auto& c : cases) {
    SystemClass system;
    system.init(c.module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, c.serial);
    uint8_t address = 0;
    ASSERT_EQ(system.getModule(&address), aErrNone);
    EXPECT_EQ(address, c.module->getModuleAddress());
  }
  SystemClass system;
  system.init(&six, 0);
  ASSERT_EQ(system.setLED(3), aErrNone);
  EXPECT_EQ(behind6->option(4).value, 3u);
  EXPECT_EQ(routerPersona->option(4).value, 0u);

  // The router lets go of its use; the routed modules keep the link.
  ASSERT_EQ(router->disconnect(), aErrNone);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x0000BBBBu);

  // A routed module reconnects with its own address, whatever the link's module says.
  ASSERT_EQ(six.disconnect(), aErrNone);
  ASSERT_EQ(six.reconnect(), aErrNone);
  EXPECT_EQ(six.getModuleAddress(), 6);
}

} // namespace
} // namespace devicetest

namespace devicetest {
namespace {

// With networking on, a directly opened module is served through a local link server and
// reached as its client; a routed module shares that client link by reference.
TEST_F(Routed, NetworkedLinksGoThroughTheLinkServer) {
  Module served(0);
  aOrbitConfig config; // networking on, loopback only, the server picks its port
  config.fallbackEnabled = false;
  ASSERT_EQ(served.setConfig(config), aErrNone);
  router.reset(); // the direct link goes; the served one opens the module anew
  ASSERT_EQ(served.connectFromSpec(tcpSpec(io->port(), 0x0000AAAA)), aErrNone);
  EXPECT_EQ(served.getModuleAddress(), 2);
  ASSERT_EQ(served.getConfig(&config), aErrNone);
  EXPECT_NE(config.serverPort, 0);

  Module six(6, true, 0);
  ASSERT_EQ(six.connectThroughLinkModule(&served), aErrNone);
  linkSpec spec{};
  ASSERT_EQ(six.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, 4u);
  EXPECT_EQ(spec.t.ip.ip_port, config.serverPort);
  for (Module* m : {&served, &six}) {
    SystemClass system;
    system.init(m, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, m == &six ? 0x0000BBBBu : 0x0000AAAAu);
  }
}

} // namespace
} // namespace devicetest
