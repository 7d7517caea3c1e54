// Firmware transfer over loopback TCP to the simulated module: one 256 KiB firmware block in
// packet mode and in UEI-bytes mode through UpdaterEntity, against a minimal raw client that
// makes the same request/reply exchanges on a plain blocking socket in the same run.
//
//   bench_upgrade [block size reported by the module, default 1024]
//
// The peak memory of a whole -U of a 1 MiB image is measured by bench_upgrade_memory.sh.
#include "bench/BenchSupport.h"
#include "app/UpdaterDisplayInterface.h"
#include "device/Module.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/SimModule.h"
#include "peers/simmodule/UpgradePersona.h"
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::rawConnect;
using bench::since;

using Clock = std::chrono::steady_clock;
using Merovant::Tessarine::Module;
constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x2181F0EE;
// Each rate is over these 262144 payload bytes only; the block carries four more bytes in front
// for its address, so rates divide by block.size() - 4.
constexpr size_t kBlockBytes = 256 * 1024;

// Every progress and message call is dropped, so the updater prints nothing while it is timed.
class NoDisplay : public UpdaterDisplayInterface {
public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

// Gives the address as four big-endian bytes (0x8000 gives 00 00 80 00), then kBlockBytes bytes
// from a linear congruential sequence seeded with 12345, each taken from bits 16-23 of the state.
// The seed is fixed, so every call yields the same block, and the memory check after each transfer
// can compare against it.
std::vector<uint8_t> firmwareBlock(uint32_t address) {
  std::vector<uint8_t> block{static_cast<uint8_t>(address >> 24),
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  uint32_t x = 12345;
  for (size_t i = 0; i < kBlockBytes; ++i) {
    x = x * 1103515245u + 12345u;
    block.push_back(static_cast<uint8_t>(x >> 16));
  }
  return block;
}

// ---- the raw client -------------------------------------------------------------------

bool sendPacket(int fd, const std::vector<uint8_t>& data) {
  // Frames a packet as the module address, a length byte and the data.
  std::vector<uint8_t> wire{kAddress, static_cast<uint8_t>(data.size())};
  wire.insert(wire.end(), data.begin(), data.end());
  return send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// Reads one packet; false on a closed connection.
bool readPacket(int fd, std::vector<uint8_t>& data) {
  // recv may return fewer bytes than asked, so both the two-byte head and the head[1] data bytes
  // are read in loops; n of 0 (closed) or below 0 (error) ends the read with false.
  uint8_t head[2];
  size_t got = 0;
  while (got < 2) {
    const ssize_t n = recv(fd, head + got, 2 - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  data.resize(head[1]);
  got = 0;
  while (got < data.size()) {
    const ssize_t n = recv(fd, data.data() + got, data.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The reply's content is thrown away: only its arrival lets the next request go out.
bool exchange(int fd, const std::vector<uint8_t>& request) {
  std::vector<uint8_t> reply;
  return sendPacket(fd, request) && readPacket(fd, reply);
}

// The same block as the entity sends it: PREPARE, then per chunk the data (26-byte DATA
// packets each answered, or one UEI bytes value answered once), SUM and WRITE.
double rawTransfer(uint16_t port, const std::vector<uint8_t>& block, uint16_t blockSize, bool uei) {
  const int fd = rawConnect(port);
  // A failed connection reports a rate of 0, which the ratio at print time turns into 0.0.
  if (fd < 0) return 0;
  const auto start = Clock::now();
  // PREPARE carries the block's address, its first four bytes, and the data starts after them.
  bool ok = exchange(fd, {95, 3, 0, block[0], block[1], block[2], block[3]});
  size_t at = 4;
  while (ok && at < block.size()) {
    // The last chunk may be shorter; with 262144 bytes and a block size of 1024 there are exactly
    // 256 full chunks.
    const size_t chunk = std::min<size_t>(blockSize, block.size() - at);
    if (uei) {
      uint8_t sequence = 0;
      // A 1024-byte chunk goes out as 43 packets, 42 of 24 bytes and one of 16, with no reply
      // between them. The last byte holds the sequence in its low seven bits, with 0x80 set on
      // every packet but the chunk's final one, and a single reply is awaited after that.
      for (size_t sent = 0; ok && sent < chunk; sent += 24, ++sequence) {
        const size_t n = std::min<size_t>(24, chunk - sent);
        std::vector<uint8_t> packet{95, 0x8A, 0x20};
        packet.insert(packet.end(), block.begin() + at + sent, block.begin() + at + sent + n);
        packet.push_back(static_cast<uint8_t>((sequence & 0x7F) | (sent + n < chunk ? 0x80 : 0)));
        ok = sendPacket(fd, packet);
      }
      std::vector<uint8_t> reply;
      ok = ok && readPacket(fd, reply);
    } else {
      // Here each of the chunk's 40 packets (39 of 26 bytes and one of 10) waits for its own
      // reply, which is the round-trip cost the UEI mode avoids.
      for (size_t sent = 0; ok && sent < chunk; sent += 26) {
        const size_t n = std::min<size_t>(26, chunk - sent);
        std::vector<uint8_t> packet{95, 1};
        packet.insert(packet.end(), block.begin() + at + sent, block.begin() + at + sent + n);
        ok = exchange(fd, packet);
      }
    }
    ok = ok && exchange(fd, {95, 4});
    // WRITE gives the chunk length big-endian: 1024 becomes 0x04, 0x00.
    ok = ok && exchange(fd, {95, 5, static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)});
    at += chunk;
  }
  const double seconds = since(start);
  close(fd);
  // Any failed exchange stops the loop and yields 0 rather than a partial rate.
  return ok ? (block.size() - 4) / seconds : 0;
}

// Takes the values by copy so that sorting leaves the caller's order alone; with three runs this
// is the middle value, and with none it is 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  // The argument is cut to 16 bits, and it is also the block size the module reports.
  const uint16_t blockSize = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 1024);
  simmodule::Options options;
  options.address = kAddress;
  auto io = simmodule::Module::startTcp(options);
  if (!io) return 1;
  simmodule::UpgradePersona::Config config;
  config.address = kAddress;
  config.blockSize = blockSize;
  config.restartDownMs = 200;
  simmodule::UpgradePersona upgrade(config);
  upgrade.attach(*io);
  auto system = std::make_shared<simmodule::Persona>(kAddress, kSerial);
  simmodule::attachPersonas(*io, {system});

  Module module(0);
  Merovant::Tessarine::aOrbitConfig direct;
  direct.networkEnabled = false;
  direct.fallbackEnabled = false;
  module.setConfig(direct);
  linkSpec spec{};
  spec.type = LINKTYPE_TCPIP;
  spec.serial_num = kSerial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = io->port();
  if (module.connectFromSpec(spec) != aErrNone) return 1;

  // Into the loader: one small loader block, LOAD, and the module's restart.
  NoDisplay display;
  {
    UpdaterEntity loader;
    loader.init(&module, 0, true, false);
    std::vector<uint8_t> image{0x20, 0, 0, 0, 1, 2, 3, 4};
    uint16_t size = 0;
    // The steps run in order and the first failure ends the program. The entity goes out of scope
    // before the wait for the restart.
    if (loader.LoaderInit() != aErrNone ||
        loader.TransferPrepare(image.data(), image.size(), 0, &size) != aErrNone ||
        loader.LoaderTransfer(image.data(), image.size()) != aErrNone ||
        loader.LoaderStart() != aErrNone)
      return 1;
  }
  // The result is not checked here; the check after the reconnect loop catches a module that did
  // not come back.
  io->waitUntil([](const simmodule::Observed& o) { return o.restarts >= 1; }, 10000);
  // Tries up to 100 times, 100 ms apart, because the module's restart drops the connection.
  for (int i = 0; i < 100 && !module.isConnected(); ++i) {
    module.disconnect();
    if (module.reconnect() == aErrNone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!upgrade.loaderRunning() || !module.isConnected()) return 1;

  // Runs alternate between the updater and the raw client so that both see the same load;
  // the figures are medians of kRuns runs each.
  constexpr int kRuns = 3;
  const std::vector<uint8_t> block = firmwareBlock(0x8000);
  std::vector<double> rates[2], raws[2];
  for (int run = 0; run < kRuns; ++run) {
    for (int uei = 0; uei < 2; ++uei) {
      // Every pass after the first finds the module disconnected, since the raw client was given
      // its connection at the end of the previous pass.
      if (!module.isConnected()) {
        for (int i = 0; i < 100; ++i) {
          module.disconnect();
          if (module.reconnect() == aErrNone) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      UpdaterEntity entity;
      entity.init(&module, 0, true, false);
      // The UEI-bytes mode needs both capabilities; the packet mode (uei 0) checks neither.
      if (uei && (entity.CheckUEIDataSupport() != aErrNone ||
                  entity.CheckPooledPacketsSupport() != aErrNone))
        return 1;
      uint16_t size = 0;
      const auto start = Clock::now();
      if (entity.TransferPrepare(block.data(), block.size(), 0, &size) != aErrNone ||
          entity.FirmwareTransfer(block.data(), block.size(), size, display) != aErrNone)
        return 1;
      // The timing covers both TransferPrepare and FirmwareTransfer, and counts only the payload
      // bytes.
      rates[uei].push_back((block.size() - 4) / since(start));
      // The module keeps only the payload at 0x8000, without the four address bytes.
      if (upgrade.memory().at(0x8000) != std::vector<uint8_t>(block.begin() + 4, block.end())) {
        std::fprintf(stderr, "bench_upgrade: the module's memory differs from the block\n");
        return 1;
      }
      // The raw client takes the module's only connection meanwhile.
      module.disconnect();
      raws[uei].push_back(rawTransfer(io->port(), block, blockSize, uei != 0));
    }
  }
  const double rate[2] = {median(rates[0]), median(rates[1])};
  const double raw[2] = {median(raws[0]), median(raws[1])};

  std::printf("firmware block of %zu bytes, block size %u, loopback TCP, medians of 3 runs\n",
              kBlockBytes, blockSize);
  const char* names[2] = {"packet mode   ", "UEI-bytes mode"};
  for (int i = 0; i < 2; ++i)
    std::printf("  %s  updater %10.0f bytes/s   raw client %10.0f bytes/s   ratio %.2f\n", names[i],
                rate[i], raw[i], raw[i] > 0 ? rate[i] / raw[i] : 0.0);
  // Above 1 means the UEI-bytes mode moved the block faster than the packet mode.
  std::printf("  UEI-bytes mode / packet mode: %.1f\n", rate[0] > 0 ? rate[1] / rate[0] : 0.0);
  return 0;
}
