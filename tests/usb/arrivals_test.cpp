// The watcher of USB arrivals: a module plugged in wakes a waiter at once; devices of other
// vendors and a quiet bus do not.
#include "link/aUsbArrivals.h"
#include "tests/usb/UsbSupport.h"

#include <gtest/gtest.h>

namespace {

using usbtest::UsbTest;

class Arrivals : public UsbTest {};

TEST_F(Arrivals, AModulePluggedInWakesTheWaiterAndOthersDoNot) {
  aUsbArrivals arrivals;
  if (!arrivals.Watching()) GTEST_SKIP() << "libusb reports no hotplug arrivals here";
  const uint64_t before = arrivals.Arrivals();
  // Nothing arrives on a quiet bus: the wait ends at its bound.
  EXPECT_FALSE(arrivals.WaitBeyond(before, 50));

  // Another vendor's device is not counted.
  simmodule::UsbIdentity other;
  other.vendor = 0x1234;
  other.product = 0x0001;
  other.serial = "0BADF00D";
  ASSERT_NE(plug(other), nullptr);
  plugModule(0x7B000001);
  ASSERT_TRUE(arrivals.WaitBeyond(before, 5000));
  EXPECT_EQ(arrivals.Arrivals(), before + 1);
  // A count already beyond the one given ends the wait at once.
  EXPECT_TRUE(arrivals.WaitBeyond(before, 0));
}

} // namespace
