// The I2C bus of a persona (command 8, bus 0). An address without a device answers with the
// error bit in its status byte.
#include "peers/simmodule/Persona.h"

namespace simmodule {

namespace {
// Status byte of a refused transfer; it is ORed with code::kIO, so the byte reads 0x86.
constexpr uint8_t kStatusError = 0x80;
constexpr uint8_t kPullup = 1;
} // namespace

void Persona::addI2CDevice(uint8_t address, Bytes registers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Devices are keyed by the address with its read bit cleared, so 0x51 and 0x50 name one device.
  // Adding an address again replaces its registers and puts its pointer back to 0.
  i2cDevices_[static_cast<uint8_t>(address & 0xFE)] = std::move(registers);
  i2cPointer_[static_cast<uint8_t>(address & 0xFE)] = 0;
}

void Persona::setI2CPresence(std::function<bool(uint8_t address)> present) {
  std::lock_guard<std::mutex> lock(mutex_);
  i2cPresent_ = std::move(present);
}

bool Persona::handleI2C(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  if (d.size() < 4) return false;
  const uint8_t bus = d[1];
  const uint8_t address = d[2];
  // A four-byte request at address 1 is the pull-up query. It is answered with status 0 whatever
  // the bus or devices, and before the length byte is needed.
  if (d.size() == 4 && address == kPullup) {
    reply(io, Bytes{kCmdI2C, bus, kPullup, 0, 0});
    return true;
  }
  if (d.size() < 5) return false;
  const uint8_t length = d[3];
  std::unique_lock<std::mutex> lock(mutex_);
  auto device = i2cDevices_.find(static_cast<uint8_t>(address & 0xFE));
  // A device answers only on bus 0, once it has been added, and only while the presence callback,
  // if one is set, accepts its even address.
  const bool present =
      bus == 0 && device != i2cDevices_.end() && (!i2cPresent_ || i2cPresent_(device->first));
  // An odd address is a read of `length` bytes from the pointer, wrapping round the register file.
  // With 3 registers, pointer 2 and length 2, it returns registers 2 then 0. An empty file reads
  // as zeros, and reads over 23 bytes fail.
  if (address & 1) {
    if (!present || length > 23) {
      // The lock is dropped before reply because reply takes mutex_ itself.
      lock.unlock();
      reply(io, Bytes{kCmdI2C, bus, address, 0, static_cast<uint8_t>(kStatusError | code::kIO)});
      return true;
    }
    Bytes out{kCmdI2C, bus, address, length, 0};
    uint8_t& pointer = i2cPointer_[device->first];
    for (uint8_t i = 0; i < length; ++i) {
      out.push_back(device->second.empty() ? 0 : device->second[pointer % device->second.size()]);
      ++pointer;
    }
    lock.unlock();
    reply(io, out);
    return true;
  }
  // A write must carry exactly `length` bytes after the five-byte header.
  if (!present || d.size() != 5u + length) {
    lock.unlock();
    reply(io, Bytes{kCmdI2C, bus, address, 0, static_cast<uint8_t>(kStatusError | code::kIO)});
    return true;
  }
  // The first byte written selects the register, the rest are stored from there on.
  if (length > 0) {
    uint8_t& pointer = i2cPointer_[device->first];
    pointer = d[5];
    // The bytes after the register byte are stored modulo the file size. With an empty file only
    // the pointer is set.
    for (size_t i = 6; i < d.size() && !device->second.empty(); ++i)
      device->second[pointer++ % device->second.size()] = d[i];
  }
  lock.unlock();
  reply(io, Bytes{kCmdI2C, bus, address, 0, 0});
  return true;
}

} // namespace simmodule
