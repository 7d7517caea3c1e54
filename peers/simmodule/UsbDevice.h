// The simulated module on an emulated USB bus: devices that unmodified libusb code finds,
// opens and drives, emulated inside the test process with umockdev. Their usbdevfs ioctls
// are answered here (descriptors, serial string, interface claim, bulk transfers); the
// bytes of the bulk endpoints travel to and from a simulated module through its TCP
// listener, so the module's own packet handling answers them.
//
// Also a stand-in for the kernel driver's device node: a pseudo-terminal at the node's
// path whose other side is bridged to a simulated module.
//
// A process using this must run under umockdev-wrapper, and must create the bus before it
// starts libusb.
#pragma once

#include "peers/simmodule/SimModule.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace simmodule {

constexpr uint8_t kUsbOutEndpoint = 0x01;
constexpr uint8_t kUsbInEndpoint = 0x81;

struct UsbIdentity {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string serial;          // the serial-number string descriptor
  bool vendorInterface = true; // false: the interface is of another subclass and protocol
  uint16_t maxPacket = 512;    // of both bulk endpoints
};

// What a device has seen. Counters only grow.
struct UsbObserved {
  uint64_t opens = 0;  // string descriptor reads of the serial number
  uint64_t claims = 0; // successful claims
  uint64_t refusedClaims = 0;
  uint64_t releases = 0;
  uint64_t clearHaltIn = 0;
  uint64_t clearHaltOut = 0;
  uint64_t bytesOut = 0;            // host to module
  uint64_t bytesIn = 0;             // module to host
  std::vector<size_t> outTransfers; // sizes of the bulk OUT transfers that completed
};

class UsbDevice {
public:
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  const UsbIdentity& identity() const;
  // Endpoint faults: a halted endpoint stalls every transfer until the host clears the
  // halt; an endpoint with errors pending ends that many transfers with an I/O error.
  void halt(uint8_t endpoint);
  void failTransfers(uint8_t endpoint, int count);
  // An unplugged device ends every transfer as gone and refuses new ones.
  void unplug();
  bool plugged() const;

  UsbObserved observed() const;
  bool claimed() const;

  struct State;

private:
  friend class UsbBus;
  UsbDevice();
  std::unique_ptr<State> state_;
};

class UsbBus {
public:
  // A bus with its root hub; null when the process does not run under umockdev-wrapper.
  static std::unique_ptr<UsbBus> create();
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // Plugs in a device at the next address. With a module, its bulk endpoints carry the
  // module's packet stream (the module must have been started with startTcp). The device
  // belongs to the bus. Null on failure.
  UsbDevice* plug(const UsbIdentity& identity, Module* module = nullptr);
  // Plugs in a device that follows `module` through its restarts, as a module's USB
  // device does when its firmware restarts: once the module's link drops, the device leaves
  // the bus; as soon as the module takes a connection again, a new device with the same
  // identity is plugged in at the next address, in the same port. With `serialNow`, the
  // device plugged in again shows the serial string it gives at that time. Returns the first
  // device; null on failure.
  UsbDevice* plugFollowing(const UsbIdentity& identity, Module* module,
                           std::function<std::string()> serialNow = nullptr);
  // Unplugs a device: it leaves the bus (a remove event) and its transfers end as gone.
  void remove(UsbDevice* device);

  // Every device plugged in so far, those that left included, oldest first.
  std::vector<UsbDevice*> devices() const;
  // The devices with this serial-number string, oldest first.
  std::vector<UsbDevice*> devices(const std::string& serial) const;

  // Puts a pseudo-terminal at /dev/<name> (as the process sees /dev) whose other side is
  // bridged, unframed, to `module` (started with startTcp). False on failure.
  bool addCharacterNode(const std::string& name, Module* module);

  // The bus's testbed, for other devices of the same emulated system (a process has one
  // testbed: a second would take over the environment the preload library reads). Whoever
  // adds or removes devices on it directly does so from the thread that plugs this bus's
  // devices, never while a follower may plug or remove them.
  UMockdevTestbed* testbed() const;

  struct Impl;

private:
  UsbBus();
  std::unique_ptr<Impl> impl_;
};

} // namespace simmodule
