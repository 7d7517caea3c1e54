/*
 * Checks the USB device layer and USB stream creation against the emulated bus that each UsbTest
 * makes, with modules plugged in under chosen serial numbers. Devices are opened either through
 * libusb or through a kernel driver node, and each is held in a DevicePtr so it is destroyed at
 * the end of its scope. Results are checked against the claim state and counters the emulated
 * device records. The cases cover claiming one module by serial, the error each kind of failed
 * open returns, and write chunking by packet size. They also cover error counting that puts a
 * device into a failed state until it is closed and reopened, and a device that keeps working
 * after the shared libusb context ends.
 */
#include "link/discover.h"
#include "link/tsusb_driver.h"
#include "tests/usb/UsbSupport.h"

#include <atomic>
#include <thread>

namespace usbtest {
namespace {

// Destroys through the pointer's address, the same way StreamDeleter does for streams.
struct DeviceDeleter {
  void operator()(tsusb_device* device) const { tsusb_destroy(&device); }
};
using DevicePtr = std::unique_ptr<tsusb_device, DeviceDeleter>;

// A device object opened through libusb on the module with that serial number.
DevicePtr openLibusb(uint32_t serial) {
  // Returns null both when the libusb device object cannot be made and when opening fails. In the
  // second case the device is destroyed as it leaves scope. The serial is passed as eight
  // upper-case hex digits.
  DevicePtr device(tsusb_create_usb(TSUSB_PATH_LIBUSB));
  if (!device || tsusb_open_tessarine_device(device.get(), serialText(serial).c_str()) != aErrNone)
    return nullptr;
  return device;
}

class UsbAccessTest : public UsbTest {};

// Two modules are plugged in, but the stream names only the second. So only the second is claimed,
// the first never sees a claim, and deleting the stream releases the second exactly once.
TEST_F(UsbAccessTest, OpeningBySerialClaimsOnlyThatModule) {
  simmodule::UsbDevice* first = plugModule(0x11111111);
  simmodule::UsbDevice* second = plugModule(0x22222222);
  ASSERT_TRUE(first && second);
  aStream* raw = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x22222222, &raw), aErrNone);
  StreamPtr stream(raw);
  EXPECT_TRUE(second->claimed());
  EXPECT_FALSE(first->claimed());
  EXPECT_EQ(first->observed().claims, 0u);
  stream.reset();
  EXPECT_FALSE(second->claimed()); // deleting the stream releases the interface
  EXPECT_EQ(second->observed().releases, 1u);
}

// 0x33333333 stays open through holder for the whole test, so a second open of it is the busy
// case.
TEST_F(UsbAccessTest, OpenFailuresNameTheirCause) {
  plugModule(0x33333333);
  // The false field marks this module as lacking the vendor interface, which gives the
  // configuration error below.
  simmodule::UsbIdentity noInterface{TESSARINE_USB_VENDOR_ID, 0x0012, "44444444", false, 512};
  simmodule::UsbDevice* bare = plug(noInterface);
  ASSERT_NE(bare, nullptr);
  // Read and compared while looking for the others: the longest string a descriptor holds.
  ASSERT_NE(plug({TESSARINE_USB_VENDOR_ID, 0x0012, std::string(126, '7'), true, 512}), nullptr);
  aStream* held = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x33333333, &held), aErrNone);
  StreamPtr holder(held);

  struct Case {
    const char* what;
    uint32_t serial;
    aErr expected;
  };
  const Case cases[] = {
      {"claimed through another open", 0x33333333, aErrBusy},
      {"no vendor interface", 0x44444444, aErrConfiguration},
      {"no such module", 0x55555555, aErrNotFound},
      {"serial number 0", 0, aErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-null sentinel, so the check below shows that every failing call writes null back.
    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(c.serial, &stream), c.expected);
    EXPECT_EQ(stream, nullptr);
  }
  // A null output pointer is a parameter error even for a serial that exists.
  EXPECT_EQ(aStream_CreateUSB(0x33333333, nullptr), aErrParam);
  EXPECT_FALSE(bare->claimed());

  // The path decides which operations apply.
  DevicePtr kernel(tsusb_create_usb(TSUSB_PATH_KERNEL));
  ASSERT_TRUE(kernel);
  // A device on the kernel path refuses the libusb-specific open with aErrMode.
  EXPECT_EQ(tsusb_open_tessarine_USBlib_device(kernel.get(), "33333333"), aErrMode);
  uint8_t byte = 0;
  EXPECT_EQ(tsusb_get_from_kernel_device(kernel.get(), &byte), aErrMode); // not open
  DevicePtr created(tsusb_create_usb(TSUSB_PATH_LIBUSB));
  // A libusb device that was created but never opened answers reads and writes with aErrNotReady
  // and refuses the kernel open with aErrMode. An unknown path value, 7 here, yields no device at
  // all.
  EXPECT_EQ(tsusb_get_from_device(created.get(), &byte), aErrNotReady);
  EXPECT_EQ(tsusb_write_to_device(created.get(), &byte, 1), aErrNotReady);
  EXPECT_EQ(tsusb_open_tessarine_kernel_device(created.get(), "33333333"), aErrMode);
  EXPECT_EQ(tsusb_create_usb(7), nullptr);
}

// At 512-byte packets a write never goes out as a full 512. So 1000 bytes go as 511 and 489, and
// 512 bytes as 511 and 1. At 64-byte packets, 130 bytes go as 64, 64 and 2.
TEST_F(UsbAccessTest, WritesGoInPacketSizedChunksNeverOf512) {
  struct Case {
    uint16_t maxPacket;
    size_t length;
    std::vector<size_t> transfers;
  };
  const Case cases[] = {
      {512, 1000, {511, 489}},
      {512, 512, {511, 1}},
      {512, 100, {100}},
      {64, 130, {64, 64, 2}},
  };
  uint32_t serial = 0x60000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A new serial for each case gives each its own device and its own transfer record.
    ++serial;
    simmodule::UsbIdentity identity{TESSARINE_USB_VENDOR_ID, 0x0012, serialText(serial), true,
                                    c.maxPacket};
    simmodule::UsbDevice* device = plug(identity);
    ASSERT_NE(device, nullptr);
    DevicePtr open = openLibusb(serial);
    ASSERT_TRUE(open);
    const std::vector<uint8_t> data(c.length, 0x5A);
    EXPECT_EQ(tsusb_write_to_device(open.get(), data.data(), data.size()), aErrNone);
    EXPECT_EQ(device->observed().outTransfers, c.transfers);
  }
}

// With 3 injected failures the retries inside one write absorb them all. With 10, the first write
// loses its bytes but the next succeeds. With 50, four writes fail with aErrWrite, the fifth puts
// the device in FAILED and returns aErrIO, and later writes keep getting aErrIO.
TEST_F(UsbAccessTest, WriteErrorsAreAbsorbedButNeverReportedAsSuccess) {
  // Failed OUT transfers injected before a run of writes, and what each write reports.
  struct Case {
    const char* what;
    int failures;
    std::vector<aErr> results;
    uint8_t finalState;
  };
  const Case cases[] = {
      {"retried inside one write", 3, {aErrNone}, TSUSB_STATE_READY},
      {"one write loses its bytes", 10, {aErrWrite, aErrNone}, TSUSB_STATE_READY},
      {"the fifth failing write fails the device",
       50,
       {aErrWrite, aErrWrite, aErrWrite, aErrWrite, aErrIO, aErrIO},
       TSUSB_STATE_FAILED},
  };
  uint32_t serial = 0x70000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The serial is incremented before use, so the plugged module and openLibusb share the same
    // new serial in each case.
    simmodule::UsbDevice* device = plugModule(++serial);
    ASSERT_NE(device, nullptr);
    DevicePtr open = openLibusb(serial);
    ASSERT_TRUE(open);
    device->failTransfers(simmodule::kUsbOutEndpoint, c.failures);
    const uint8_t data[3] = {1, 2, 3};
    std::vector<aErr> results;
    for (size_t i = 0; i < c.results.size(); ++i)
      results.push_back(tsusb_write_to_device(open.get(), data, sizeof data));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(tsusb_get_state(open.get()), c.finalState);
  }
}

TEST_F(UsbAccessTest, FifthConsecutiveReadErrorFailsTheDevice) {
  simmodule::UsbDevice* device = plugModule(0x0DDBA11);
  ASSERT_NE(device, nullptr);
  DevicePtr open = openLibusb(0x0DDBA11);
  ASSERT_TRUE(open);
  device->failTransfers(simmodule::kUsbInEndpoint, 5);
  // Reads answer "nothing yet" while a transfer is in flight, so count by the error count.
  aErr err = aErrNotReady;
  // Capped at 2000 reads. Each aErrNotReady must come while fewer than five errors are counted, so
  // the first other result should be the fifth error's aErrIO.
  for (int i = 0; i < 2000 && err == aErrNotReady; ++i) {
    uint8_t byte;
    err = tsusb_get_from_device(open.get(), &byte);
    if (err == aErrNotReady) {
      ASSERT_LT(tsusb_get_error_count(open.get()), 5);
    }
  }
  EXPECT_EQ(err, aErrIO);
  EXPECT_EQ(tsusb_get_error_count(open.get()), 5);
  EXPECT_EQ(tsusb_get_state(open.get()), TSUSB_STATE_FAILED);
  uint8_t byte;
  EXPECT_EQ(tsusb_get_from_device(open.get(), &byte), aErrIO);
  EXPECT_EQ(tsusb_write_to_device(open.get(), &byte, 1), aErrIO);
  // Closing and opening again recovers.
  EXPECT_EQ(tsusb_close_tessarine_device(open.get()), aErrNone);
  EXPECT_EQ(tsusb_get_state(open.get()), TSUSB_STATE_CLOSED);
  // After close a read gives aErrConnection rather than aErrIO. Reopening with the same
  // eight-digit serial returns the device to READY, and writes work again.
  EXPECT_EQ(tsusb_get_from_device(open.get(), &byte), aErrConnection);
  EXPECT_EQ(tsusb_open_tessarine_device(open.get(), "00DDBA11"), aErrNone);
  EXPECT_EQ(tsusb_get_state(open.get()), TSUSB_STATE_READY);
  EXPECT_EQ(tsusb_write_to_device(open.get(), &byte, 1), aErrNone);
}

TEST_F(UsbAccessTest, ReaderAndWriterFailingTogetherCountEveryError) {
  simmodule::UsbDevice* device = plugModule(0x0C0C0C0C);
  ASSERT_NE(device, nullptr);
  DevicePtr open = openLibusb(0x0C0C0C0C);
  ASSERT_TRUE(open);
  // 1000 failures on each endpoint keep both directions failing while a reader thread polls and
  // the main thread makes eight writes. Every write must report a failure, the last must be
  // aErrIO, and the error count must reach at least five.
  device->failTransfers(simmodule::kUsbInEndpoint, 1000);
  device->failTransfers(simmodule::kUsbOutEndpoint, 1000);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t byte;
    while (!stop)
      tsusb_get_from_device(open.get(), &byte);
  });
  const uint8_t data[2] = {9, 9};
  std::vector<aErr> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(tsusb_write_to_device(open.get(), data, sizeof data));
  EXPECT_TRUE(eventually([&] { return tsusb_get_state(open.get()) == TSUSB_STATE_FAILED; }));
  // The reader is stopped and joined before open leaves scope, so the device is not destroyed
  // while that thread still uses it.
  stop = true;
  reader.join();
  for (aErr err : results)
    EXPECT_TRUE(err == aErrWrite || err == aErrIO) << err;
  EXPECT_EQ(results.back(), aErrIO);
  EXPECT_GE(tsusb_get_error_count(open.get()), 5);
}

TEST_F(UsbAccessTest, AnOpenDeviceOutlivesTheSharedContext) {
  simmodule::Module* module = startModule();
  ASSERT_NE(plugModule(0x0E0E0E0E, module), nullptr);
  DevicePtr open = openLibusb(0x0E0E0E0E);
  ASSERT_TRUE(open);
  // The device opened before this call still writes a query and gets two answer bytes: the
  // module's address, then 0x00.
  Tessarine_libusb_exit(); // the device keeps using the context it was opened with
  const uint8_t query[2] = {0xAD, 0x00};
  EXPECT_EQ(tsusb_write_to_device(open.get(), query, sizeof query), aErrNone);
  std::vector<uint8_t> answer;
  // Up to 500 polls, keeping only the reads that return aErrNone.
  for (int i = 0; i < 500 && answer.size() < 2; ++i) {
    uint8_t byte;
    if (tsusb_get_from_device(open.get(), &byte) == aErrNone) answer.push_back(byte);
  }
  EXPECT_EQ(answer, (std::vector<uint8_t>{module->address(), 0x00}));
  open.reset(); // ends the old context
  // With the old context ended, discovery has to find the module again through a fresh one.
  linkSpec* spec = aDiscovery_FindModule(LINKTYPE_USB, 0x0E0E0E0E, 0);
  EXPECT_NE(spec, nullptr);
  aLinkSpec_Destroy(&spec);
}

} // namespace
} // namespace usbtest

namespace usbtest {
namespace {

TEST_F(UsbAccessTest, KernelDriverNodeIsReadAndWrittenWithPlainCalls) {
  simmodule::Module* module = startModule();
  ASSERT_NE(module, nullptr);
  // A character node named after serial 0000ABCD stands in for the kernel driver. The installed
  // check is true for that serial only, and opening any other serial's node fails with aErrIO.
  ASSERT_TRUE(bus_->addCharacterNode("tessarine.0000ABCD", module));
  EXPECT_TRUE(tsusb_is_kernel_driver_installed(0x0000ABCD));
  EXPECT_FALSE(tsusb_is_kernel_driver_installed(0x0000ABCE));

  DevicePtr device(tsusb_create_usb(TSUSB_PATH_KERNEL));
  ASSERT_TRUE(device);
  EXPECT_EQ(tsusb_open_tessarine_device(device.get(), "0000ABCE"), aErrIO); // no such node
  ASSERT_EQ(tsusb_open_tessarine_device(device.get(), "0000ABCD"), aErrNone);
  const uint8_t query[2] = {0xAD, 0x00};
  EXPECT_EQ(tsusb_write_to_device(device.get(), query, sizeof query), aErrNone);
  std::vector<uint8_t> answer;
  for (int i = 0; i < 500 && answer.size() < 2; ++i) {
    uint8_t byte;
    const aErr err = tsusb_get_from_device(device.get(), &byte);
    // On this path, a read while waiting for the two answer bytes gives only aErrNone or
    // aErrNotReady.
    ASSERT_TRUE(err == aErrNone || err == aErrNotReady) << err;
    if (err == aErrNone) answer.push_back(byte);
  }
  EXPECT_EQ(answer, (std::vector<uint8_t>{module->address(), 0x00}));
  uint8_t byte;
  EXPECT_EQ(tsusb_get_from_device(device.get(), &byte), aErrNotReady); // nothing more
  // A kernel device refuses the libusb-only write.
  EXPECT_EQ(tsusb_write_to_USBlib_device(device.get(), query, 1), aErrMode);

  EXPECT_EQ(tsusb_close_tessarine_device(device.get()), aErrNone);
  EXPECT_EQ(tsusb_get_state(device.get()), TSUSB_STATE_CLOSED);
  EXPECT_EQ(tsusb_close_tessarine_device(device.get()), aErrNone); // nothing open: no error
  // After close, this path answers reads and writes with aErrMode. The closed libusb device in
  // FifthConsecutiveReadErrorFailsTheDevice answered a read with aErrConnection instead.
  EXPECT_EQ(tsusb_get_from_device(device.get(), &byte), aErrMode);
  EXPECT_EQ(tsusb_write_to_device(device.get(), query, 1), aErrMode);
}

} // namespace
} // namespace usbtest
