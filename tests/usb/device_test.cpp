// The object model over USB: a Module connects by serial number to an emulated module whose
// system entity is a simulated persona, reads and sets options through SystemClass, moves a
// chunked bytes value both ways, runs the echo test and disconnects; a serial number that is
// not on the bus is not found, with or without fallback to the other family.
#include "device/Module.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "peers/simmodule/Persona.h"
#include "tests/usb/UsbSupport.h"

#include <cstring>
#include <functional>
#include <string>

namespace usbtest {
namespace {

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::SystemClass;
using simmodule::Persona;
using DeviceModule = Merovant::Tessarine::Module;

constexpr uint32_t kSerial = 0x5E1A1B0C;
constexpr uint8_t kAddress = 6;

aOrbitConfig directConfig(bool fallback) {
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = fallback;
  config.loopbackOnly = true;
  return config;
}

// A simulated module with the system persona, plugged into the bus under kSerial.
class UsbModuleTest : public UsbTest {
protected:
  void SetUp() override {
    UsbTest::SetUp();
    if (IsSkipped()) return;
    simmodule::Options options;
    options.address = kAddress;
    modules_.push_back(simmodule::Module::startTcp(options));
    sim = modules_.back().get();
    ASSERT_NE(sim, nullptr);
    persona = std::make_shared<Persona>(kAddress, kSerial);
    simmodule::attachPersonas(*sim, {persona});
    device = plugModule(kSerial, sim);
    ASSERT_NE(device, nullptr);
  }

  void TearDown() override {
    // The Module ends its link before libusb is ended and the bus goes.
    module.reset();
    if (persona) persona->stopStreaming();
    UsbTest::TearDown();
  }

  simmodule::Module* sim = nullptr;
  simmodule::UsbDevice* device = nullptr;
  std::shared_ptr<Persona> persona;
  std::unique_ptr<DeviceModule> module;
};

TEST_F(UsbModuleTest, SystemEntityOverUsbFromConnectToDisconnect) {
  module.reset(new DeviceModule(0));
  ASSERT_EQ(module->setConfig(directConfig(false)), aErrNone);
  ASSERT_EQ(module->connect(LINKTYPE_USB, kSerial), aErrNone);
  EXPECT_TRUE(module->isConnected());
  EXPECT_TRUE(device->claimed());
  EXPECT_EQ(module->getModuleAddress(), kAddress);
  linkSpec spec{};
  ASSERT_EQ(module->getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, static_cast<linkType>(LINKTYPE_USB));
  EXPECT_EQ(spec.serial_num, kSerial);

  SystemClass system;
  system.init(module.get(), 0);

  // Read-only identity options, compared with what the persona holds.
  struct ReadCase {
    const char* name;
    uint8_t option;
    std::function<aErr(uint32_t*)> read;
  };
  const ReadCase reads[] = {
      {"serial number", 9, [&](uint32_t* v) { return system.getSerialNumber(v); }},
      {"model", 8,
       [&](uint32_t* v) {
         uint8_t b = 0;
         const aErr err = system.getModel(&b);
         *v = b;
         return err;
       }},
      {"version", 7, [&](uint32_t* v) { return system.getVersion(v); }},
      {"module address", 1,
       [&](uint32_t* v) {
         uint8_t b = 0;
         const aErr err = system.getModule(&b);
         *v = b;
         return err;
       }},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    uint32_t value = 0xDEADBEEF;
    ASSERT_EQ(c.read(&value), aErrNone);
    EXPECT_EQ(value, persona->option(c.option).value);
  }
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  uint8_t address = 0;
  ASSERT_EQ(system.getModule(&address), aErrNone);
  EXPECT_EQ(address, kAddress);

  // A settable option reaches the module and reads back.
  ASSERT_EQ(system.setLED(5), aErrNone);
  EXPECT_EQ(persona->option(4).value, 5u);
  uint8_t led = 0;
  ASSERT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 5);

  // A name of several chunks, both ways.
  std::string name;
  for (size_t i = 0; i < 50; ++i)
    name.push_back(static_cast<char>('A' + i % 26));
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
  EXPECT_EQ(persona->option(32).bytes, simmodule::Bytes(name.begin(), name.end()));
  uint8_t buffer[100];
  size_t got = 0;
  ASSERT_EQ(system.getName(buffer, sizeof buffer, &got), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), name);

  const uint8_t echo[] = {0x01, 0x7F, 0x80, 0xFF, 0x00, 0x55};
  EXPECT_EQ(module->debug(echo, sizeof echo), aErrNone);

  EXPECT_GT(device->observed().bytesOut, 0u);
  EXPECT_GT(device->observed().bytesIn, 0u);
  ASSERT_EQ(module->disconnect(), aErrNone);
  EXPECT_FALSE(module->isConnected());
  EXPECT_FALSE(device->claimed());
  uint8_t model = 0;
  EXPECT_NE(system.getModel(&model), aErrNone);
}

TEST_F(UsbModuleTest, ASerialNumberNotOnTheBusIsNotFound) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "with fallback" : "without fallback");
    DeviceModule absent(0);
    ASSERT_EQ(absent.setConfig(directConfig(fallback)), aErrNone);
    EXPECT_EQ(absent.connect(LINKTYPE_USB, 0x0BADF00D), aErrNotFound);
    EXPECT_FALSE(absent.isConnected());
  }
  EXPECT_FALSE(device->claimed());
  EXPECT_EQ(device->observed().claims, 0u);

  // The module that is there is still reached afterwards.
  module.reset(new DeviceModule(0));
  ASSERT_EQ(module->setConfig(directConfig(true)), aErrNone);
  ASSERT_EQ(module->connect(LINKTYPE_USB, kSerial), aErrNone);
  uint8_t model = 0;
  SystemClass system;
  system.init(module.get(), 0);
  ASSERT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, persona->option(8).value);
}

} // namespace
} // namespace usbtest
