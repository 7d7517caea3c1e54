// Discovery: the modules attached directly (over USB, TCP/IP or both) and the modules on
// a routing module's network, and what is read from each of them.

#include "updater/Updater.h"

#include "app/Log.h"
#include "device/Module.h"
#include "device/autoGen_I2CClass_CPP.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/aDefs.h"
#include "link/aVersion.h"
#include "updater/ModuleIdentity.h"
#include "updater/OperationReport.h"
#include "updater/UpdaterInternal.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using Merovant::Tessarine::I2CClass;
using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

// Module objects made for discovered modules and for a router start at this address; a
// directly attached module tells its own once connected.
constexpr uint8_t sDISCOVERY_MODULE_ADDRESS = 2;
constexpr uint8_t sROUTER_I2C_SPEED = 3;
// The I2C module network: even addresses from 2 up to (not including) 254.
constexpr unsigned sFIRST_NETWORK_ADDRESS = 2;
constexpr unsigned sLAST_NETWORK_ADDRESS = 252;
// The module information command for the build number, and its reply: the command, the
// selector and the build in four bytes, most significant first.
constexpr uint8_t sCMD_BUILD_INFO = 0x49;
constexpr uint8_t sBUILD_SELECTOR = 0xFF;
constexpr uint8_t sBUILD_REPLY_LENGTH = 6;
// Names exist from this firmware version on.
constexpr uint8_t sNAME_MAJOR = 2;
constexpr uint8_t sNAME_MINOR = 10;
constexpr uint8_t sNAME_PATCH = 4;
constexpr size_t sNAME_CAPACITY = 32;

// Enumeration callback of direct discovery: every module found becomes an entry.
bool _discovered_device(const linkSpec* spec, bool* counted, void* reference) {
  auto* devices = static_cast<std::vector<DeviceInfo>*>(reference);
  DeviceInfo device;
  device.spec = *spec;
  devices->push_back(device);
  *counted = true;
  return true;
}

struct LinkSearch {
  unsigned int serial;
  linkType found;
};

// Enumeration callback of _discover_link_type: stops at the module with the serial number.
bool _discovered_link(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<LinkSearch*>(reference);
  *counted = true;
  if (spec->serial_num != search->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
           static_cast<int>(spec->type));
  search->found = spec->type;
  return false;
}

// The transport that reaches the module: USB first, TCP/IP only when USB has not found it.
// 0 when neither does.
linkType _discover_link_type(unsigned int serial) {
  LinkSearch search{serial, LINKTYPE_NONE};
  aDiscovery_EnumerateModules(LINKTYPE_USB, _discovered_link, &search, sDISCOVERY_INTERFACE);
  if (search.found == LINKTYPE_NONE)
    aDiscovery_EnumerateModules(LINKTYPE_TCPIP, _discovered_link, &search, sDISCOVERY_INTERFACE);
  return search.found;
}

// The module's name, from the firmware version that has one; earlier modules keep an empty
// name and that is no error.
aErr _get_device_name(Module& module, DeviceInfo& device) {
  if (!aVersion_IsAtLeastCompare(device.version_major, device.version_minor,
                                 static_cast<uint8_t>(device.version_patch & 0xFF), sNAME_MAJOR,
                                 sNAME_MINOR, sNAME_PATCH))
    return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[sNAME_CAPACITY] = {};
  size_t length = 0;
  const aErr err = system.getName(name, sizeof name, &length);
  if (err != aErrNone) return err;
  if (length > sizeof name) length = sizeof name;
  // A name is text up to its first zero byte, if it has one.
  device.name.assign(reinterpret_cast<const char*>(name),
                     strnlen(reinterpret_cast<const char*>(name), length));
  return aErrNone;
}

} // namespace

// The firmware build number; 0 when the module does not give it.
uint32_t _get_build_number(Module& module) {
  Merovant::Tessarine::Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t address = module.getModuleAddress();
  const uint8_t selector = sBUILD_SELECTOR;
  if (link->sendPacket(address, sCMD_BUILD_INFO, 1, &selector) != aErrNone) return 0;
  const uint8_t prefix[2] = {sCMD_BUILD_INFO, sBUILD_SELECTOR};
  uint8_t reply[aPACKET_MAX_DATA] = {};
  uint8_t length = sizeof prefix;
  if (link->receivePacket(address, prefix, &length, reply) != aErrNone) return 0;
  if (length != sBUILD_REPLY_LENGTH) return 0;
  return (uint32_t(reply[2]) << 24) | (uint32_t(reply[3]) << 16) | (uint32_t(reply[4]) << 8) |
         reply[5];
}

// Version, module address and router address, through the system entity.
aErr _get_version(Module& module, DeviceInfo& device) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  device.version_major = aVersion_ParseMajor(version);
  device.version_minor = aVersion_ParseMinor(version);
  device.version_patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err != aErrNone) return err;
  device.spec.module = address;
  err = system.getRouter(&address);
  if (err != aErrNone) return err;
  device.spec.router = address;
  return aErrNone;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  OperationReport report(display, UpdaterOperation::Discovery, 0);
  std::vector<DeviceInfo> devices = Find_Devices(type);
  report.Stage(UpdaterStage::Connecting);
  unsigned read = 0;
  for (DeviceInfo& device : devices) {
    report.Step(++read, static_cast<unsigned>(devices.size()));
    Read_Device(device);
  }
  report.End(UpdaterResultCode::Ok);
  return devices;
}

std::vector<DeviceInfo> Updater::Find_Devices(linkType type) {
  std::vector<DeviceInfo> devices;
  std::vector<linkType> transports;
  if (type == LINKTYPE_NONE)
    transports = {LINKTYPE_USB, LINKTYPE_TCPIP};
  else
    transports = {type};
  for (linkType transport : transports)
    aDiscovery_EnumerateModules(transport, _discovered_device, &devices, sDISCOVERY_INTERFACE);
  // Modules the system does not let us open are missing from the list: say why.
  if (std::find(transports.begin(), transports.end(), LINKTYPE_USB) != transports.end() &&
      aDiscovery_CountUSBModulesDenied() > 0)
    _show_usb_access_denied(display);
  for (DeviceInfo& device : devices) {
    const char* model = aDefs_GetModelName(static_cast<int>(device.spec.model));
    device.model_name = model != nullptr ? model : "";
  }
  return devices;
}

void Updater::Read_Device(DeviceInfo& device) {
  Module module(sDISCOVERY_MODULE_ADDRESS, 0);
  // A module that could not be set up for a direct link was never read: its entry carries
  // the error so that it is not shown as a healthy module with nothing on it.
  aErr err = _disableOrbit(module, display);
  if (err != aErrNone) {
    device.error = static_cast<int>(err);
    return;
  }
  err = module.connectFromSpec(device.spec);
  if (err == aErrNone) err = _read_connected_device(module, device);
  device.error = static_cast<int>(err);
  module.disconnect();
}

aErr _read_connected_device(Module& module, DeviceInfo& device) {
  // Discovery's answer may be stale or lie: the module that answers at this place must report
  // the serial number discovery gave, or the entry is another module's phantom.
  aErr err = CheckReportedSerial(module, device);
  if (err == aErrNone) {
    device.build = _get_build_number(module);
    err = _get_version(module, device);
    if (err == aErrNone) err = _get_device_name(module, device);
  }
  return err;
}

std::vector<DeviceInfo> Updater::Discover_TSNetwork_Devices(unsigned int router_serial,
                                                            linkType type) {
  OperationReport report(display, UpdaterOperation::Discovery, router_serial);
  std::vector<DeviceInfo> devices;
  if (type == LINKTYPE_NONE) type = _discover_link_type(router_serial);
  std::unique_ptr<linkSpec, void (*)(linkSpec*)> found(
      aDiscovery_FindModule(type, router_serial, sDISCOVERY_INTERFACE),
      [](linkSpec* spec) { aLinkSpec_Destroy(&spec); });
  if (!found) return devices;
  Log::log(DEBUG_Updater, "Found Link Module");

  Module router(sDISCOVERY_MODULE_ADDRESS, 0);
  aErr err = _disableOrbit(router, display);
  if (err != aErrNone) return devices;
  err = router.connectFromSpec(*found);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on connectFromSpec",
                    static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  err = routerSystem.routeToMe(1);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on route to me",
                    static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(sROUTER_I2C_SPEED);

  linkSpec routerSpec{};
  router.getLinkSpecifier(&routerSpec);
  const uint8_t probe[2] = {0x00, 0x00};
  report.Stage(UpdaterStage::Connecting);
  for (unsigned address = sFIRST_NETWORK_ADDRESS; address <= sLAST_NETWORK_ADDRESS; address += 2) {
    report.Step(address / 2, sLAST_NETWORK_ADDRESS / 2);
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);

    Module module(static_cast<uint8_t>(address), false, 0);
    _disableOrbit(module, display);
    if (module.connectThroughLinkModule(&router) != aErrNone) continue;
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone) {
      module.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

    DeviceInfo device;
    device.spec.t = routerSpec.t;
    device.spec.type = type;
    device.spec.serial_num = serial;
    device.spec.router = router.getModuleAddress();
    device.spec.router_serial = router_serial;
    device.address = static_cast<uint16_t>(address);
    device.build = _get_build_number(module);
    device.error = static_cast<int>(_get_version(module, device));
    uint8_t model = 0;
    err = system.getModel(&model);
    if (err == aErrNone) {
      device.spec.model = model;
      const char* name = aDefs_GetModelName(model);
      device.model_name = name != nullptr ? name : "";
    } else {
      device.error = static_cast<int>(err);
    }
    module.disconnect();
    devices.push_back(device);
  }

  routerSystem.routeToMe(0);
  router.disconnect();
  report.End(UpdaterResultCode::Ok);
  return devices;
}
