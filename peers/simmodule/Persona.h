// Module functions for the simulated module: the system entity's options and stored
// settings, module information, the echo test, an I2C bus, store slots, factory data and
// streamed values. A persona answers the packets addressed to it; several personas on one
// simulated module make a router (the module's own address) with modules behind it that
// share its link.
//
// Written from the module's side of the protocol with the peer's own byte handling; it
// shares no code with the library.
#pragma once

#include "peers/simmodule/SimModule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace simmodule {

// Error codes the persona answers with (the module's numbering).
namespace code {
constexpr uint8_t kNotFound = 3;
constexpr uint8_t kIO = 6;
constexpr uint8_t kPermission = 12;
constexpr uint8_t kRange = 13;
constexpr uint8_t kSize = 14;
constexpr uint8_t kInvalidEntity = 28;
constexpr uint8_t kInvalidOption = 29;
} // namespace code

class Persona {
public:
  enum class Kind { Byte, Int, Bytes, Call };
  struct Option {
    Kind kind = Kind::Byte;
    bool gettable = true;
    bool settable = false;
    uint32_t value = 0;
    Bytes bytes;
  };

  static constexpr uint8_t kCmdSystem = 3;
  static constexpr uint8_t kCmdSlot = 4;
  static constexpr uint8_t kCmdI2C = 8;
  static constexpr uint8_t kCmdInfo = 0x49;
  static constexpr uint8_t kCmdStore = 92;
  static constexpr uint8_t kCmdStream = 0x5D;
  static constexpr uint8_t kCmdFactory = 0x5E;
  static constexpr size_t kNameCapacity = 64;
  static constexpr size_t kSlotCapacity = 256;
  static constexpr uint8_t kSlots = 4;

  Persona(uint8_t address, uint32_t serial);
  ~Persona();
  Persona(const Persona&) = delete;
  Persona& operator=(const Persona&) = delete;

  uint8_t address() const { return address_; }

  // Answers a packet addressed to this persona through `io`; false when it is not one the
  // persona knows (the simulated module then keeps it as an ordinary packet).
  bool handle(Module& io, const Packet& packet);

  // The system entity's option table as it stands, and the factory defaults.
  Option option(uint8_t number) const;
  void setOption(uint8_t number, const Option& value);
  static std::map<uint8_t, Option> defaultOptions(uint8_t address, uint32_t serial);
  // The firmware build number the module information command answers with.
  uint32_t build() const { return build_.load(); }
  void setBuild(uint32_t build) { build_.store(build); }

  // I2C bus 0: a device at an 8-bit address with a register file; the first byte of a
  // write sets the register pointer, reads go on from it.
  void addI2CDevice(uint8_t address, Bytes registers);
  // A device answers only while `present` says it is on the bus (a module that restarts
  // leaves it for a moment). Without it every device added is always there.
  void setI2CPresence(std::function<bool(uint8_t address)> present);

  // Store slots and factory data as they stand.
  Bytes slot(uint8_t store, uint8_t slot) const;
  Bytes factoryData(uint8_t selector) const;
  void setFactoryData(uint8_t selector, Bytes data);

  // Faults: the next request the persona answers gets `data` as its reply instead; the next
  // store-slot write is answered with a wrong checksum.
  void replaceNextReply(Bytes data);
  void corruptNextChecksum();
  // Fault: every build reply is cut to `length` data bytes (the true reply has 6).
  void setBuildReplyLength(size_t length) { buildReplyLength_.store(length); }

  // Streams: samples go out every `periodUs` microseconds for every registration (0: as
  // fast as the connection takes them). Each stream's values count up from 1.
  void setStreamPeriodUs(int periodUs);
  uint64_t samplesSent() const { return samplesSent_.load(); }
  size_t registrations() const;
  void stopStreaming();

private:
  struct Handle {
    uint8_t store = 0;
    uint8_t slot = 0;
    bool writing = false;
    size_t offset = 0;
    Bytes data;
  };
  struct StreamKey {
    uint8_t command, option, index;
    bool operator<(const StreamKey& o) const {
      return command != o.command ? command < o.command
             : option != o.option ? option < o.option
                                  : index < o.index;
    }
  };

  void reply(Module& io, Bytes data);
  bool handleSystem(Module& io, const Packet& packet);
  bool handleStore(Module& io, const Packet& packet);
  bool handleInfo(Module& io, const Packet& packet);
  bool handleI2C(Module& io, const Packet& packet);
  bool handleSlot(Module& io, const Packet& packet);
  bool handleFactory(Module& io, const Packet& packet);
  bool handleStream(Module& io, const Packet& packet);
  void streamLoop(Module* io);

  const uint8_t address_;
  const uint32_t serial_;

  // Guards everything below but the stream thread and its counters.
  mutable std::mutex mutex_;
  std::map<uint8_t, Option> options_;
  std::map<uint16_t, std::map<uint8_t, Option>> stored_; // saved settings per entity
  Bytes pendingBytes_;                                   // a bytes set in progress
  uint8_t pendingOption_ = 0;
  uint8_t pendingSequence_ = 0;
  std::map<uint8_t, Bytes> i2cDevices_;
  std::map<uint8_t, uint8_t> i2cPointer_;
  std::function<bool(uint8_t)> i2cPresent_;
  std::map<uint16_t, Bytes> slots_;
  std::map<uint8_t, Handle> handles_;
  uint8_t nextHandle_ = 1;
  std::map<uint8_t, Bytes> factory_;
  uint8_t factorySelector_ = 0;
  bool factoryWriting_ = false;
  size_t factoryOffset_ = 0;
  Bytes factoryPending_;
  Bytes nextReply_;
  bool replaceNext_ = false;
  bool corruptChecksum_ = false;
  std::map<StreamKey, uint32_t> streams_; // registration -> last value sent

  void startStreaming(Module* io);

  std::atomic<uint32_t> build_{20261212};
  std::atomic<size_t> buildReplyLength_{6};

  std::mutex threadMutex_; // guards streamThread_
  std::atomic<int> streamPeriodUs_{1000};
  std::atomic<uint64_t> samplesSent_{0};
  std::atomic<bool> streamStop_{false};
  std::thread streamThread_;
};

// Routes the packets of `io` to the personas by address. The first persona should carry
// the module's own address; the others are modules behind it.
void attachPersonas(Module& io, std::vector<std::shared_ptr<Persona>> personas);

} // namespace simmodule
