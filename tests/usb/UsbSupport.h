// Shared pieces of the USB tests: an emulated bus per test with simulated modules plugged
// in, and streams owned by scope.
#pragma once

#include "link/Tessarine-C.h"
#include "link/aStream.h"
#include "link/unix_streamusb.h"
#include "peers/simmodule/UsbDevice.h"
#include "peers/simmodule/UsbRack.h"
#include "tests/engine/EngineSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace usbtest {

using enginetest::eventually;
using enginetest::LinkUse;

struct StreamDeleter {
  void operator()(aStream* stream) const { aStream_Destroy(&stream); }
};
using StreamPtr = std::unique_ptr<aStream, StreamDeleter>;

inline std::string serialText(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Every test gets a bus of its own and a fresh shared libusb context (made on first use,
// after the bus exists, and ended when the test ends).
class UsbTest : public ::testing::Test {
protected:
  void SetUp() override {
    bus_ = simmodule::UsbBus::create();
    if (!bus_)
      GTEST_SKIP() << "needs umockdev's preload: run through ctest or tests/usb/run_mocked.sh";
  }

  void TearDown() override {
    Tessarine_libusb_exit();
    bus_.reset();
    modules_.clear();
  }

  simmodule::Module* startModule(int heartbeatMs = 0) {
    simmodule::Options options;
    options.heartbeatPeriodMs = heartbeatMs;
    modules_.push_back(simmodule::Module::startTcp(options));
    return modules_.back().get();
  }

  // A module of the product line, with a simulated module behind it when `module` is given.
  simmodule::UsbDevice* plugModule(uint32_t serial, simmodule::Module* module = nullptr,
                                   uint16_t product = 0x0012) {
    simmodule::UsbIdentity identity;
    identity.vendor = TESSARINE_USB_VENDOR_ID;
    identity.product = product;
    identity.serial = serialText(serial);
    return bus_->plug(identity, module);
  }

  simmodule::UsbDevice* plug(const simmodule::UsbIdentity& identity) {
    return bus_->plug(identity);
  }

  std::unique_ptr<simmodule::UsbBus> bus_;
  std::vector<std::unique_ptr<simmodule::Module>> modules_;
};

// Tests that run a program (the tool) over emulated USB: whole simulated modules in a rack
// plugged into this process's bus, and the program run as a child. The child inherits
// umockdev's preload and the testbed's environment, so its libusb finds the modules and its
// ioctls are answered by this process.
class UsbRackTest : public ::testing::Test {
protected:
  void SetUp() override {
    rack_ = simmodule::UsbRack::create();
    if (!rack_)
      GTEST_SKIP() << "needs umockdev's preload: run through ctest or tests/usb/run_mocked.sh";
  }

  void TearDown() override { rack_.reset(); }

  // A module with `serial` and the rest as given in `module`; fails the test when it cannot
  // be plugged in.
  void addModule(uint32_t serial, simmodule::RackModule module = {}) {
    module.serial = serial;
    ASSERT_TRUE(rack_->add(module));
  }

  std::unique_ptr<simmodule::UsbRack> rack_;
};

} // namespace usbtest
