// Whole simulated modules on an emulated USB bus, ready for the tool: each one shows its
// serial number, model, firmware version, build and name, takes a firmware upgrade, and its
// USB device follows its restarts (it leaves the bus when the module restarts into its
// loader or into new firmware, and comes back at a new address with the same serial
// number). After an upgrade the module shows the version and build its new firmware image
// carries (see UpgradePersona::firmwareIdentity).
//
// Used by the host program (usbhost.cpp) and by tests that run the tool over emulated USB.
// The process must run under umockdev-wrapper, and must make the rack before it (or a child
// it spawns) starts libusb.
#pragma once

#include "peers/simmodule/InventoryPersona.h"
#include "peers/simmodule/UpgradePersona.h"
#include "peers/simmodule/UsbDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace simmodule {

// The product line's USB vendor id, as the tool looks for it.
constexpr uint16_t kRackVendor = 0xF7E5;

struct RackModule {
  uint32_t serial = 0;
  uint8_t model = 19;
  uint16_t product = 0; // the USB product id; 0: the model number, as modules have it
  std::string version = "2.10.4";
  uint32_t build = 20261212;
  std::string name = "SimModule";
  UpgradePersona::Fault fault = UpgradePersona::Fault::None;
  uint16_t blockSize = 1024;
  int restartDownMs = 800;
  std::string memoryPath; // the memory image is saved there at every reboot and at the end
  // Runs its loader from the start (one left there by an interrupted update, or started
  // by a boot ROM): it takes firmware at once, without a LOAD.
  bool loaderFromStart = false;
  // Its loader does not know the module's serial number: from LOAD until REBOOT the module
  // shows the unset one (DEADDEAD) on USB and in its system entity.
  bool loaderShowsUnset = false;
  // Sees every step of the firmware upgrade before the module answers it (see
  // UpgradePersona::Config::step); called on the module's thread.
  std::function<void(uint8_t option, bool loaderRunning)> upgradeStep;
};

// What a module of the rack has been through.
struct RackReport {
  uint32_t serial = 0;
  size_t plugs = 0;      // devices plugged in for it, the first one included
  bool present = false;  // whether its device is on the bus now
  uint64_t claims = 0;   // interface claims over all its devices
  uint64_t bytesOut = 0; // host to module over all its devices
  uint64_t bytesIn = 0;  // module to host
  int reboots = 0;       // REBOOTs taken
  std::string version;   // what it shows now
  uint32_t build = 0;
};

class UsbRack {
public:
  // Null when the process does not run under umockdev-wrapper.
  static std::unique_ptr<UsbRack> create();
  ~UsbRack();
  UsbRack(const UsbRack&) = delete;
  UsbRack& operator=(const UsbRack&) = delete;

  // Starts a module and plugs it in. False (with a line on the standard error stream) when
  // the version is not "X.Y.Z" or the module cannot be started or plugged in. Modules are
  // added, and reports read, from one thread (a module may be added while a child runs).
  bool add(const RackModule& spec);

  size_t size() const { return slots_.size(); }
  RackReport report(size_t index) const;
  UpgradePersona& upgrade(size_t index) { return *slots_.at(index)->upgrade; }
  UsbBus& bus() { return *bus_; }

  // One line per module: "module SERIAL plugs=N present=0|1 claims=N bytes_out=N
  // bytes_in=N reboots=N version=X.Y.Z build=N".
  std::string reportText() const;

private:
  struct Slot {
    RackModule spec;
    std::unique_ptr<Module> module;
    std::shared_ptr<UpgradePersona> upgrade;
    std::shared_ptr<Persona> system;
    mutable std::mutex mutex; // guards identity: the module's thread changes it at a reboot
    Identity identity;
  };

  UsbRack() = default;
  std::unique_ptr<UsbBus> bus_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace simmodule
