#include "link/discover.h"
#include "link/unix_streamusb.h"
#include "tests/usb/UsbSupport.h"

#include <algorithm>
#include <map>

namespace usbtest {
namespace {

struct Found {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0; // 0: never stop
};

bool collect(const linkSpec* spec, bool* counted, void* reference) {
  auto* found = static_cast<Found*>(reference);
  found->specs.push_back(*spec);
  *counted = true;
  return found->stopAfter == 0 || found->specs.size() < found->stopAfter;
}

std::map<uint32_t, linkSpec> bySerial(const Found& found) {
  std::map<uint32_t, linkSpec> out;
  for (const linkSpec& spec : found.specs)
    out[spec.serial_num] = spec;
  return out;
}

tsusb_location locationOf(const linkSpec& spec) {
  tsusb_location at;
  at.bus = spec.t.usb.bus;
  at.depth = spec.t.usb.port_depth;
  std::copy(spec.t.usb.ports, spec.t.usb.ports + at.depth, at.ports);
  return at;
}

class UsbDiscoveryTest : public UsbTest {};

TEST_F(UsbDiscoveryTest, FindsOnlyModulesOfTheProductLine) {
  ASSERT_NE(plugModule(0x1A2B3C4D, nullptr, 0x0112), nullptr);
  ASSERT_NE(plugModule(0x0BADF00D, nullptr, 0x0034), nullptr);
  // Not modules: the vendor's product ids with bit 15 set, another vendor's device, and
  // serial strings that are not eight characters long.
  ASSERT_NE(plugModule(0x00C0FFEE, nullptr, 0x8000), nullptr);
  simmodule::UsbIdentity other;
  other.vendor = 0x0000; // a vendor id that is not ours
  other.product = 0x0012;
  other.serial = "5EED5EED";
  ASSERT_NE(plug(other), nullptr);
  simmodule::UsbIdentity shortSerial{TESSARINE_USB_VENDOR_ID, 0x0012, "1234567", true, 512};
  simmodule::UsbIdentity longSerial{TESSARINE_USB_VENDOR_ID, 0x0012, "123456789", true, 512};
  // The longest string a descriptor can hold, longer than the buffers read into.
  simmodule::UsbIdentity longestSerial{TESSARINE_USB_VENDOR_ID, 0x0012, std::string(126, 'A'), true,
                                       512};
  ASSERT_NE(plug(shortSerial), nullptr);
  ASSERT_NE(plug(longSerial), nullptr);
  ASSERT_NE(plug(longestSerial), nullptr);

  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(LINKTYPE_USB, collect, &found, 0), 2);
  const auto modules = bySerial(found);
  ASSERT_EQ(modules.size(), 2u);
  ASSERT_EQ(modules.count(0x1A2B3C4D), 1u);
  const linkSpec& first = modules.at(0x1A2B3C4D);
  EXPECT_EQ(first.type, static_cast<linkType>(LINKTYPE_USB));
  EXPECT_EQ(first.model, 0x12u); // the low byte of the product id
  EXPECT_EQ(first.t.usb.usb_id, 0x1A2B3C4Du);
  EXPECT_EQ(first.module, 0u);
  EXPECT_EQ(first.router, 0u);
  EXPECT_EQ(first.router_serial, 0u);
  ASSERT_EQ(modules.count(0x0BADF00D), 1u);
  EXPECT_EQ(modules.at(0x0BADF00D).model, 0x34u);

  Found firstOnly;
  firstOnly.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(LINKTYPE_USB, collect, &firstOnly, 0), 1);
  EXPECT_EQ(firstOnly.specs.size(), 1u);

  linkSpec* spec = aDiscovery_FindModule(LINKTYPE_USB, 0x0BADF00D, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->serial_num, 0x0BADF00Du);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(aDiscovery_FindModule(LINKTYPE_USB, 0x00C0FFEE, 0), nullptr);
}

TEST_F(UsbDiscoveryTest, ModuleThatLeavesAndComesBackIsFoundWithAFreshContext) {
  simmodule::Module* module = startModule();
  ASSERT_NE(module, nullptr);
  simmodule::UsbDevice* device = plugModule(0x40F5849A, module);
  ASSERT_NE(device, nullptr);
  linkSpec* spec = aDiscovery_FindModule(LINKTYPE_USB, 0x40F5849A, 0);
  ASSERT_NE(spec, nullptr);
  aLinkSpec_Destroy(&spec);

  bus_->remove(device);
  Tessarine_libusb_exit();
  EXPECT_EQ(aDiscovery_FindModule(LINKTYPE_USB, 0x40F5849A, 0), nullptr);

  ASSERT_NE(plugModule(0x40F5849A, module), nullptr); // back, at a new address
  Tessarine_libusb_exit();
  spec = aDiscovery_FindModule(LINKTYPE_USB, 0x40F5849A, 0);
  ASSERT_NE(spec, nullptr);
  aLinkSpec_Destroy(&spec);
  LinkUse link(aLink_CreateUSB(0x40F5849A));
  EXPECT_NE(link.id(), 0u);
}

// A device that follows its module: the module's restart takes it off the bus (its link
// ends as gone) and, once the module listens again, it is back at a new address with the
// same serial number, and a new link to it reaches the module.
TEST_F(UsbDiscoveryTest, DeviceThatFollowsItsModuleLeavesAndComesBackWhenItRestarts) {
  simmodule::Module* module = startModule();
  ASSERT_NE(module, nullptr);
  simmodule::UsbIdentity identity;
  identity.vendor = TESSARINE_USB_VENDOR_ID;
  identity.product = 0x0013;
  identity.serial = "40F5849A";
  simmodule::UsbDevice* first = bus_->plugFollowing(identity, module);
  ASSERT_NE(first, nullptr);
  Found before;
  ASSERT_EQ(aDiscovery_EnumerateModules(LINKTYPE_USB, collect, &before, 0), 1);
  {
    LinkUse link(aLink_CreateUSB(0x40F5849A));
    ASSERT_NE(link.id(), 0u);
    EXPECT_TRUE(eventually([&] { return first->claimed(); }));
    module->restart(300);
    EXPECT_TRUE(eventually([&] { return !first->plugged(); }));
  }
  ASSERT_TRUE(eventually([&] { return bus_->devices("40F5849A").size() == 2; }, 10000));
  simmodule::UsbDevice* second = bus_->devices("40F5849A").back();
  EXPECT_TRUE(second->plugged());
  EXPECT_FALSE(first->plugged());
  Tessarine_libusb_exit();
  // Back in the same physical port: the bus and port path stay, as on a real bus.
  Found after;
  ASSERT_EQ(aDiscovery_EnumerateModules(LINKTYPE_USB, collect, &after, 0), 1);
  EXPECT_EQ(tsusb_location_text(locationOf(after.specs[0])),
            tsusb_location_text(locationOf(before.specs[0])));
  EXPECT_NE(after.specs[0].t.usb.bus, 0);
  LinkUse link(aLink_CreateUSB(0x40F5849A));
  ASSERT_NE(link.id(), 0u);
  EXPECT_TRUE(eventually([&] { return second->claimed() && second->observed().bytesOut > 0; }));
}

// Two loaders that both show the unset serial number are told apart by where they are
// plugged in: discovery reports each one's port, and a stream for one place opens only the
// module there (the serial number alone would take whichever comes first).
TEST_F(UsbDiscoveryTest, ModulesWithTheSameSerialNumberAreOpenedByTheirPlace) {
  simmodule::UsbDevice* left = plugModule(0xDEADDEAD);
  simmodule::UsbDevice* right = plugModule(0xDEADDEAD);
  ASSERT_TRUE(left && right);
  Found found;
  ASSERT_EQ(aDiscovery_EnumerateModules(LINKTYPE_USB, collect, &found, 0), 2);
  const tsusb_location first = locationOf(found.specs[0]);
  const tsusb_location second = locationOf(found.specs[1]);
  EXPECT_NE(tsusb_location_text(first), "");
  EXPECT_NE(tsusb_location_text(first), tsusb_location_text(second));
  // Both at once: by serial number alone the second open would meet the first module again.
  aStream* raw = nullptr;
  ASSERT_EQ(aStream_CreateUSBAt(0xDEADDEAD, &first, &raw), aErrNone);
  StreamPtr one(raw);
  EXPECT_NE(left->claimed(), right->claimed());
  raw = nullptr;
  ASSERT_EQ(aStream_CreateUSBAt(0xDEADDEAD, &second, &raw), aErrNone);
  StreamPtr two(raw);
  EXPECT_TRUE(left->claimed() && right->claimed());
  tsusb_location nowhere = first;
  nowhere.ports[0] = 99;
  aStream* none = nullptr;
  EXPECT_EQ(aStream_CreateUSBAt(0xDEADDEAD, &nowhere, &none), aErrNotFound);
  EXPECT_EQ(none, nullptr);
}

// A serial-number string in lower-case hexadecimal names the same module as in upper case:
// discovery lists it and the module opens by that number.
TEST_F(UsbDiscoveryTest, ALowerCaseSerialStringIsListedAndOpened) {
  simmodule::UsbIdentity identity;
  identity.vendor = TESSARINE_USB_VENDOR_ID;
  identity.product = 0x0012;
  identity.serial = "00ab12cd";
  simmodule::UsbDevice* device = plug(identity);
  ASSERT_NE(device, nullptr);
  Found found;
  ASSERT_EQ(aDiscovery_EnumerateModules(LINKTYPE_USB, collect, &found, 0), 1);
  EXPECT_EQ(found.specs[0].serial_num, 0x00AB12CDu);
  aStream* raw = nullptr;
  ASSERT_EQ(aStream_CreateUSB(found.specs[0].serial_num, &raw), aErrNone);
  StreamPtr stream(raw);
  EXPECT_TRUE(device->claimed());
}

} // namespace
} // namespace usbtest
