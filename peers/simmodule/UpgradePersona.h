// The module's side of the firmware upgrade (command 95): a running firmware that takes a
// loader block by block and starts it, restarting its link into the loader; the loader then
// takes firmware chunks, checks their sum, writes them into a memory image, and reboots.
// Behind a router the module's restarts leave the router's link up: the module is away from
// the router's network for the down time instead (it answers nothing, and the router's I2C
// bus no longer finds it).
//
// Written from the module's side with the peer's own byte handling; it shares no code with
// the library. Fault switches make it misbehave the way broken modules do.
#pragma once

#include "peers/simmodule/SimModule.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace simmodule {

class UpgradePersona {
public:
  static constexpr uint8_t kCmdUpgrade = 95;

  enum class Fault {
    None,
    ShortDataCount,  // every DATA reply counts one byte less than was sent
    SumMismatch,     // SUM answers a sum one higher than the bytes received
    PrepareRefused,  // PREPARE answers status 1
    PrepareSilent,   // PREPARE is never answered
    BlockSizeZero,   // PREPARE gives a block size of 0
    ShortWriteReply, // WRITE answers [95, 7] without a status
    SilentLoad,      // LOAD is not answered; the module restarts into the loader all the same
    RebootIgnored,   // REBOOT does nothing: the link stays up
    NoUEIBytes,      // no DATA_UEI and no pooled packets
    DropMidBlock,    // the link drops in the middle of the first firmware block
    NeverComesBack,  // after LOAD the module stays away
    GoneAfterReboot, // after REBOOT the module stays away
  };

  struct Config {
    uint8_t address = 4;
    uint16_t blockSize = 1024;
    int restartDownMs = 800; // time away while it restarts (LOAD, REBOOT)
    Fault fault = Fault::None;
    std::string memoryPath; // when set, the memory image is saved there at every REBOOT
    bool routed = false;    // behind a router: restarts take it off the network, not the link
    // Called at every REBOOT with the memory as written, before the module restarts.
    std::function<void(const std::map<uint32_t, Bytes>& memory)> rebooted;
    bool loaderFromStart = false; // a loader already running (one a boot ROM started)
    // Called at LOAD, after its answer and before the module restarts into its loader.
    std::function<void()> loaded;
    // Called for every command-95 step (INIT, DATA, LOAD, PREPARE, SUM, WRITE, REBOOT) before
    // it is handled and answered, with whether the loader runs: lets a test act on the very
    // step, e.g. interrupt the host while it waits for this step's answer.
    std::function<void(uint8_t option, bool loaderRunning)> step;
  };

  // A firmware image may carry its identity as the text "simmodule-firmware X.Y.Z BUILD;"
  // anywhere in its bytes: a module that reboots into it then shows that version and build.
  // Finds it in `memory`; false when no block carries it.
  static bool firmwareIdentity(const std::map<uint32_t, Bytes>& memory, std::string* version,
                               uint32_t* build);

  // The fault named as in the switch list ("short-data-count", ...); false when unknown.
  static bool faultByName(const std::string& name, Fault* fault);

  explicit UpgradePersona(const Config& config);

  // Handles command-95 packets and the UEI-support query for them; attach before other
  // personas so that it sees the query first.
  void attach(Module& io);

  // Memory as written: load address of each PREPAREd block -> the bytes written from it.
  std::map<uint32_t, Bytes> memory() const;
  std::map<uint32_t, Bytes> loader() const;
  bool loaderRunning() const;
  int reboots() const;
  // Firmware data taken by the running loader: whole DATA_UEI values, and DATA packets.
  uint64_t ueiValues() const;
  uint64_t dataPackets() const;
  // False while the module restarts (and for good after NeverComesBack).
  bool present() const;
  // Writes the memory image: per segment, address and length (4 bytes each, big-endian)
  // and the bytes. False when the file cannot be written.
  bool saveMemory(const std::string& path) const;

private:
  bool handle(Module& io, const Packet& packet);
  void reply(Module& io, Bytes data);
  // A restart for `downMs` (negative: it never comes back).
  void restart(Module& io, int downMs);
  bool presentLocked() const; // with mutex_ held

  const Config config_;
  mutable std::mutex mutex_; // guards everything below
  bool loaderRunning_ = false;
  int reboots_ = 0;
  uint32_t address_ = 0; // of the block announced last
  Bytes pending_;        // bytes received since the last SUM check or WRITE
  std::map<uint32_t, Bytes> memory_;
  std::map<uint32_t, Bytes> loader_;
  Bytes ueiBytes_; // a DATA_UEI value in progress
  uint8_t ueiSequence_ = 0;
  bool ueiInProgress_ = false;
  uint64_t dataPackets_ = 0; // DATA packets since the loader started
  uint64_t ueiValues_ = 0;   // DATA_UEI values taken since the loader started
  // Behind a router: away from the network until `backAt_` (for good with `gone_`).
  bool away_ = false;
  bool gone_ = false;
  std::chrono::steady_clock::time_point backAt_;
};

} // namespace simmodule
