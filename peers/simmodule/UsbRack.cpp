/*
 * Runs a rack of simulated modules for the tool. Each module listens on TCP, carries an upgrade
 * persona and an identity persona, and gets a USB device that follows its restarts. The module's
 * thread changes a slot's identity through the rebooted and loaded callbacks, so that identity is
 * read only under the slot's mutex, by serialNow and by report. The bus is made before any module
 * and torn down before them.
 */
#include "peers/simmodule/UsbRack.h"

#include <cstdio>

namespace simmodule {

// Null from the bus means no umockdev-wrapper, and then there is no rack at all.
std::unique_ptr<UsbRack> UsbRack::create() {
  std::unique_ptr<UsbRack> rack(new UsbRack);
  rack->bus_ = UsbBus::create();
  if (!rack->bus_) return nullptr;
  return rack;
}

UsbRack::~UsbRack() {
  // The bus goes first: its bridges and its follower use the modules.
  bus_.reset();
  for (const auto& slot : slots_) {
    // The module's thread runs the personas' handlers: it ends before they go.
    slot->module.reset();
    // The memory image is saved only after the module's thread has ended, so no handler can change
    // it while it is written.
    if (!slot->spec.memoryPath.empty()) slot->upgrade->saveMemory(slot->spec.memoryPath);
  }
  slots_.clear();
}

bool UsbRack::add(const RackModule& spec) {
  std::unique_ptr<Slot> slot(new Slot);
  slot->spec = spec;
  Identity& identity = slot->identity;
  // Every module of the rack gets the same address, and the module options and the upgrade config
  // both take it from here.
  identity.address = 4;
  identity.serial = spec.serial;
  identity.model = spec.model;
  identity.build = spec.build;
  identity.name = spec.name;
  // parseVersion fills major, minor and patch, which report prints back; "2.10.4" gives 2, 10 and
  // 4.
  if (!parseVersion(spec.version, &identity)) {
    std::fprintf(stderr, "simmodule usb: %s is not a version (X.Y.Z)\n", spec.version.c_str());
    return false;
  }
  Options options;
  options.address = identity.address;
  slot->module = Module::startTcp(options);
  if (!slot->module) {
    std::fprintf(stderr, "simmodule usb: cannot start the module %08X\n", spec.serial);
    return false;
  }
  slot->system = makeIdentifiedPersona(identity);

  UpgradePersona::Config config;
  config.address = identity.address;
  config.blockSize = spec.blockSize;
  config.restartDownMs = spec.restartDownMs;
  config.fault = spec.fault;
  config.memoryPath = spec.memoryPath;
  config.loaderFromStart = spec.loaderFromStart;
  config.step = spec.upgradeStep;
  // A module that reboots into firmware that names itself shows that firmware's identity.
  Slot* self = slot.get();
  // Starts from the current identity and takes back the configured serial, undoing any DEADDEAD
  // from the loader. Only if the image names firmware whose version parses does it take that
  // version and build; otherwise the old version stays.
  config.rebooted = [self](const std::map<uint32_t, Bytes>& memory) {
    std::lock_guard<std::mutex> lock(self->mutex);
    Identity now = self->identity;
    now.serial = self->spec.serial; // the firmware knows it again
    std::string version;
    uint32_t build = 0;
    Identity named = now;
    if (UpgradePersona::firmwareIdentity(memory, &version, &build) &&
        parseVersion(version, &named)) {
      named.build = build;
      now = named;
    }
    self->identity = now;
    showIdentity(*self->system, now);
  };
  // A loader that does not know the serial number shows the unset one.
  config.loaded = [self] {
    // The flag is fixed in the spec, so it is read without the lock.
    if (!self->spec.loaderShowsUnset) return;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->identity.serial = 0xDEADDEAD;
    showIdentity(*self->system, self->identity);
  };
  slot->upgrade = std::make_shared<UpgradePersona>(config);
  // The upgrade handler first: it answers the query whether its command takes UEI bytes.
  slot->upgrade->attach(*slot->module);
  attachPersonas(*slot->module, {slot->system});

  UsbIdentity usb;
  usb.vendor = kRackVendor;
  // With product 0 the model stands in, so model 19 gives product 19.
  usb.product = spec.product != 0 ? spec.product : spec.model;
  char serial[9];
  // Nine bytes hold eight hex digits and the terminator; serial 0x1A2B gives "00001A2B".
  std::snprintf(serial, sizeof serial, "%08X", spec.serial);
  usb.serial = serial;
  // Plugged in again after a restart, the device shows the serial number the module shows.
  auto serialNow = [self] {
    std::lock_guard<std::mutex> lock(self->mutex);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", self->identity.serial);
    return std::string(text);
  };
  if (!bus_->plugFollowing(usb, slot->module.get(), serialNow)) {
    std::fprintf(stderr, "simmodule usb: cannot plug in the module %08X\n", spec.serial);
    return false;
  }
  slots_.push_back(std::move(slot));
  return true;
}

RackReport UsbRack::report(size_t index) const {
  const Slot& slot = *slots_.at(index);
  RackReport r;
  r.serial = slot.spec.serial;
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", slot.spec.serial);
  // Devices are found by the configured serial, so a device plugged in again while the loader
  // showed DEADDEAD is not counted here.
  const std::vector<UsbDevice*> devices = bus_->devices(serial);
  r.plugs = devices.size();
  // Only the newest device tells whether the module is on the bus now.
  r.present = !devices.empty() && devices.back()->plugged();
  for (const UsbDevice* device : devices) {
    const UsbObserved seen = device->observed();
    r.claims += seen.claims;
    r.bytesOut += seen.bytesOut;
    r.bytesIn += seen.bytesIn;
  }
  r.reboots = slot.upgrade->reboots();
  std::lock_guard<std::mutex> lock(slot.mutex);
  r.version = std::to_string(slot.identity.major) + "." + std::to_string(slot.identity.minor) +
              "." + std::to_string(slot.identity.patch);
  r.build = slot.identity.build;
  return r;
}

std::string UsbRack::reportText() const {
  std::string text;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const RackReport r = report(i);
    char line[256];
    std::snprintf(line, sizeof line,
                  "module %08X plugs=%zu present=%d claims=%llu bytes_out=%llu bytes_in=%llu "
                  "reboots=%d version=%s build=%u\n",
                  r.serial, r.plugs, r.present ? 1 : 0, (unsigned long long)r.claims,
                  (unsigned long long)r.bytesOut, (unsigned long long)r.bytesIn, r.reboots,
                  r.version.c_str(), r.build);
    text += line;
  }
  return text;
}

} // namespace simmodule
