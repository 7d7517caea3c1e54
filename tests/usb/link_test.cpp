/*
 * Tests the USB link against a simulated module on an emulated bus: opening a link, two-way
 * traffic and heartbeats, clearing stalled endpoints, recovering from failure or a missing device
 * by a reset, and using a kernel driver node. Each test starts a module, plugs it in under a
 * serial number, and opens a LinkUse for that serial; an id of 0 means no link. The echoes helper
 * sends one echo and reads echo replies until one matches its tag.
 */
#include "link/aLink.h"
#include "tests/usb/UsbSupport.h"

namespace usbtest {
namespace {

constexpr uint8_t kEcho = simmodule::kCmdEcho;

class UsbLinkTest : public UsbTest {
protected:
  // Sends an echo test and waits for the module's echo of it.
  static bool echoes(aLinkRef link, uint8_t address, uint8_t tag) {
    PacketPtr request = makePacket(address, {kEcho, tag, 0x55});
    if (aLink_PutPacket(link, request.get()) != aErrNone) return false;
    // An echo whose bytes differ, such as one with an earlier tag, is dropped and the wait starts
    // again; false comes only when no echo arrives before the await times out.
    for (;;) {
      PacketPtr reply(aLink_AwaitFirst(link, enginetest::commandFilter, &kEcho, 5000));
      if (!reply) return false;
      if (dataOf(reply.get()) == std::vector<uint8_t>{kEcho, tag, 0x55}) return true;
    }
  }
};

TEST_F(UsbLinkTest, TrafficFlowsBothWaysOnASyncedLinkThatAnswersHeartbeats) {
  simmodule::Module* module = startModule(50);
  ASSERT_NE(module, nullptr);
  simmodule::UsbDevice* device = plugModule(0x40F5849A, module);
  ASSERT_NE(device, nullptr);

  LinkUse link(aLink_CreateUSB(0x40F5849A));
  ASSERT_NE(link.id(), 0u);
  EXPECT_EQ(aLink_GetStatus(link.id()), aLINK_RUNNING);
  EXPECT_GE(module->observed().addressQueries, 1u); // synchronised before it was handed out
  // A second create for the same serial returns the same id. Releasing that second use leaves the
  // first link working, as the echoes below show.
  LinkUse again(aLink_CreateUSB(0x40F5849A));
  EXPECT_EQ(again.id(), link.id());
  again.release();

  EXPECT_TRUE(echoes(link.id(), module->address(), 1));
  PacketPtr ordinary = makePacket(module->address(), {0x30, 1, 2, 3});
  ASSERT_EQ(aLink_PutPacket(link.id(), ordinary.get()), aErrNone);
  EXPECT_TRUE(
      module->waitUntil([](const simmodule::Observed& o) { return o.ordinaryIn >= 1; }, 5000));
  EXPECT_TRUE(module->waitUntil(
      [](const simmodule::Observed& o) { return o.heartbeatAnswers >= 3; }, 5000));
  // Every heartbeat the module saw was answered correctly.
  EXPECT_EQ(module->observed().heartbeatWrong, 0u);
  const std::vector<simmodule::Packet> received = module->takeReceived();
  // Only the ordinary packet is taken here; the echo sent earlier is not among these packets.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, (simmodule::Bytes{0x30, 1, 2, 3}));
  EXPECT_GE(device->observed().bytesIn, 4u);

  EXPECT_EQ(link.release(), aErrNone);
  EXPECT_FALSE(device->claimed());
  const simmodule::Observed seen = module->observed();
  ASSERT_FALSE(seen.forceRoutes.empty());
  // Route forcing is set to 1 when the link comes up and the last value written is 0.
  EXPECT_EQ(seen.forceRoutes.front(), 1);
  EXPECT_EQ(seen.forceRoutes.back(), 0); // written on the way down
}

TEST_F(UsbLinkTest, AStallOnEitherEndpointIsClearedAndTrafficGoesOn) {
  simmodule::Module* module = startModule();
  simmodule::UsbDevice* device = plugModule(0x5A11ED00, module);
  ASSERT_NE(device, nullptr);
  LinkUse link(aLink_CreateUSB(0x5A11ED00));
  ASSERT_NE(link.id(), 0u);

  device->halt(simmodule::kUsbOutEndpoint);
  // The stalled OUT endpoint is cleared exactly once by the send that hits it.
  EXPECT_TRUE(echoes(link.id(), module->address(), 2));
  EXPECT_EQ(device->observed().clearHaltOut, 1u);

  device->halt(simmodule::kUsbInEndpoint);
  // A stall on IN is cleared by the link's own reading without any send, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return device->observed().clearHaltIn == 1; }));
  EXPECT_TRUE(echoes(link.id(), module->address(), 3));
  EXPECT_EQ(aLink_GetStatus(link.id()), aLINK_RUNNING);
}

TEST_F(UsbLinkTest, AFailedDeviceIsBroughtBackByAReset) {
  simmodule::Module* module = startModule();
  simmodule::UsbDevice* device = plugModule(0x0FA11ED0, module);
  ASSERT_NE(device, nullptr);
  LinkUse link(aLink_CreateUSB(0x0FA11ED0));
  ASSERT_NE(link.id(), 0u);

  device->failTransfers(simmodule::kUsbInEndpoint, 5);
  // The fifth error fails the device for good: the link reports read errors from then on.
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(link.id()) == aLINK_READERROR; }));
  const uint64_t claims = device->observed().claims;

  // Reset reopens the device, which shows as exactly one more claim.
  EXPECT_EQ(aLink_Reset(link.id()), aErrNone);
  EXPECT_EQ(device->observed().claims, claims + 1); // opened and claimed anew
  EXPECT_TRUE(echoes(link.id(), module->address(), 4));
  EXPECT_EQ(aLink_GetStatus(link.id()), aLINK_RUNNING);
}

TEST_F(UsbLinkTest, ResetWhileTheModuleIsGoneLeavesTheLinkStopped) {
  simmodule::Module* module = startModule();
  simmodule::UsbDevice* device = plugModule(0x60E60E00, module);
  ASSERT_NE(device, nullptr);
  LinkUse link(aLink_CreateUSB(0x60E60E00));
  ASSERT_NE(link.id(), 0u);
  bus_->remove(device);
  Tessarine_libusb_exit();
  // A reset with no device present reports not found and leaves the link stopped, not failed.
  EXPECT_EQ(aLink_Reset(link.id()), aErrNotFound);
  EXPECT_EQ(aLink_GetStatus(link.id()), aLINK_STOPPED);

  ASSERT_NE(plugModule(0x60E60E00, module), nullptr);
  Tessarine_libusb_exit();
  // The same link id comes back to running once the module is plugged in again and reset.
  EXPECT_EQ(aLink_Reset(link.id()), aErrNone);
  EXPECT_TRUE(echoes(link.id(), module->address(), 5));
}

TEST_F(UsbLinkTest, NoLinkForAModuleThatIsNotThere) {
  EXPECT_EQ(aLink_CreateUSB(0x12345678), 0u);
  // Serial 0 finds nothing either.
  EXPECT_EQ(aLink_CreateUSB(0), 0u);
}

TEST_F(UsbLinkTest, TheKernelDriverNodeIsUsedWhenItExists) {
  simmodule::Module* module = startModule(50);
  ASSERT_NE(module, nullptr);
  // No device on the bus: only the node can lead to the module.
  ASSERT_TRUE(bus_->addCharacterNode("tessarine.0A0B0C0D", module));
  // The serial number is the hex part of the node's name.
  LinkUse link(aLink_CreateUSB(0x0A0B0C0D));
  ASSERT_NE(link.id(), 0u);
  EXPECT_TRUE(echoes(link.id(), module->address(), 6));
  EXPECT_TRUE(module->waitUntil(
      [](const simmodule::Observed& o) { return o.heartbeatAnswers >= 2; }, 5000));
  EXPECT_EQ(link.release(), aErrNone);
}

} // namespace
} // namespace usbtest
