#pragma once
// Shared pieces of the link server tests: a simulated module that answers what a served
// link asks of it, and client-side helpers.
//
// The module answers the model query, echoes echo tests (tagged by the caller), acknowledges
// stream enables and bytes writes, answers "slow" requests after a pause of its own, and
// leaves "silent" requests without a reply. Every test area runs in a network namespace of
// its own (see main.cpp), so the servers' discovery ports and probes stay inside it.

#include "link/aLink.h"
#include "link/aUEI.h"
#include "peers/simmodule/SimModule.h"
#include "tests/support/PacketPtr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern bool gPrivateNetwork; // set by main when the namespace could be made

namespace linkserver_test {

constexpr uint8_t kModel = 0x13;
constexpr uint8_t kCmdEcho = simmodule::kCmdEcho;
constexpr uint8_t kCmdSilent = 30; // never answered
constexpr uint8_t kCmdSlow = 31;   // answered after SimulatedModule::slowMs
constexpr uint8_t kCmdBytes = 40;  // bytes writes: acknowledged after the last chunk
constexpr uint8_t kCmdStream = 93;
constexpr uint32_t kSerial = 0x0BADF00D;

inline uint32_t loopback() {
  return htonl(INADDR_LOOPBACK);
}

inline std::vector<uint8_t> echoData(uint8_t tag, uint8_t seq) {
  return {kCmdEcho, tag, seq};
}

// A stream packet as the module sends it: a streamed int value of entity `index`.
inline simmodule::Packet streamPacket(uint8_t address, uint8_t value) {
  return simmodule::Packet{address, {5, 0x01, 0x41, 0, value}};
}

class SimulatedModule {
public:
  explicit SimulatedModule(bool answerModel = true) {
    module = simmodule::Module::startTcp();
    if (!module) return;
    module->addHandler([this, answerModel](simmodule::Module& m, const simmodule::Packet& p) {
      return handle(m, p, answerModel);
    });
  }
  ~SimulatedModule() { stop(); }

  // Ends the module: pending slow answers are sent or dropped, the listener closes.
  void stop() {
    std::vector<std::thread> pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.swap(delayed);
    }
    for (std::thread& t : pending)
      t.join();
    module.reset();
    std::lock_guard<std::mutex> lock(mutex); // answers queued while the module was ending
    for (std::thread& t : delayed)
      t.join();
    delayed.clear();
  }

  // Every bytes chunk received, in arrival order.
  std::vector<simmodule::Packet> chunks() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytesChunks;
  }
  std::vector<simmodule::Packet> requests(uint8_t command) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<simmodule::Packet> found;
    for (const auto& p : seen)
      if (!p.data.empty() && p.data[0] == command) found.push_back(p);
    return found;
  }

  std::unique_ptr<simmodule::Module> module;
  int slowMs = 2500;

private:
  bool handle(simmodule::Module& m, const simmodule::Packet& p, bool answerModel) {
    if (p.data.empty()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(p);
    }
    const uint8_t cmd = p.data[0];
    if (cmd == 3 && p.data.size() == 3 && p.data[1] == 0x48) {
      if (answerModel) m.send(simmodule::Packet{m.address(), {3, 0x08, 0, kModel}});
      return true;
    }
    if (cmd == kCmdStream) {
      m.send(simmodule::Packet{m.address(), {kCmdStream, 0xC1, 0}});
      return true;
    }
    if (cmd == kCmdBytes && p.data.size() >= 4) {
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        bytesChunks.push_back(p);
        last = (p.data.back() & 0x80) == 0;
      }
      if (last) m.send(simmodule::Packet{m.address(), {kCmdBytes, 0xC1, 0}});
      return true;
    }
    if (cmd == kCmdSlow) {
      simmodule::Packet reply{m.address(), p.data};
      std::lock_guard<std::mutex> lock(mutex);
      delayed.emplace_back([&m, reply, ms = slowMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        m.send(reply);
      });
      return true;
    }
    return cmd == kCmdSilent;
  }

  std::mutex mutex;
  std::vector<simmodule::Packet> seen;
  std::vector<simmodule::Packet> bytesChunks;
  std::vector<std::thread> delayed;
};

// A packet of the tests, an empty one included (makePacket needs a data pointer).
inline PacketPtr packetOf(uint8_t address, const std::vector<uint8_t>& data) {
  static const uint8_t none = 0;
  return PacketPtr(
      aPacket_CreateWithData(address, data.size(), data.empty() ? &none : data.data()));
}

inline bool put(aLinkRef link, uint8_t address, const std::vector<uint8_t>& data) {
  PacketPtr packet = packetOf(address, data);
  return packet && aLink_PutPacket(link, packet.get()) == aErrNone;
}

// Begins a 60-byte UEI bytes write to the module at address 4 with its first full chunk and
// sends no more: the server keeps a pool for the writer until the pool goes stale.
inline bool beginBytesWrite(aLinkRef link) {
  const std::vector<uint8_t> value(60, 1);
  PacketPtr chunk(aUEI_CreateBytesChunk(4, kCmdBytes, 0x81, 0x20, value.data(), value.size(), 0));
  return chunk && aLink_PutPacket(link, chunk.get()) == aErrNone;
}

// Polls `condition` every 10 ms until it holds or `ms` have passed.
template <typename Condition> bool eventually(Condition condition, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The next packet the client link receives, or null after `ms`.
inline PacketPtr next(aLinkRef link, unsigned long ms) {
  return PacketPtr(aLink_AwaitPacket(link, ms));
}

} // namespace linkserver_test
