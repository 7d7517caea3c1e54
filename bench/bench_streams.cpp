// Stream values from the simulated module streaming as fast as loopback TCP takes them:
// packets per second the link engine alone delivers to a counting filter on its in-pipe
// thread, then, in the same run, stream values per second a Link delivers to a registered
// callback on its worker thread, with the ratio. Every value is checked: a stream counts up
// by one per sample, so a gap is a lost value and a step back a reordered one.
//
//   bench_streams [seconds per phase, default 3]
#include "device/Link.h"
#include "link/aLink.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/SimModule.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Link;

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x5EED0001;
constexpr uint8_t kCommand = 3, kOption = 27, kIndex = 0;

// Counts samples and checks that each value is the previous one plus one.
struct Tally {
  std::atomic<uint64_t> values{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> reordered{0};
  uint32_t last = 0; // touched by one thread only

  void take(const aPacket* packet) {
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone) return;
    if (last != 0 && value <= last)
      reordered.fetch_add(1, std::memory_order_relaxed);
    else if (last != 0 && value != last + 1)
      lost.fetch_add(value - last - 1, std::memory_order_relaxed);
    last = value;
    values.fetch_add(1, std::memory_order_relaxed);
  }
};

bool countingFilter(const aPacket* packet, void* reference) {
  if (!Link::isStreamSample(packet)) return false;
  static_cast<Tally*>(reference)->take(packet);
  return true;
}

void putRegistration(aLinkRef id, uint8_t option) {
  const uint32_t key =
      (uint32_t(kAddress) << 24) | (uint32_t(kCommand) << 16) | (uint32_t(kOption) << 8) | kIndex;
  const uint8_t data[7] = {
      0x5D, option, 0x20, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
  aPacket* packet = aPacket_CreateWithData(kAddress, sizeof data, data);
  aLink_PutPacket(id, packet);
  aPacket_Destroy(&packet);
}

// Rate over `seconds` after a short warm-up.
double measure(const std::atomic<uint64_t>& counter, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t before = counter.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(counter.load() - before) / elapsed;
}

struct Result {
  double perSecond = 0;
  uint64_t values = 0, lost = 0, reordered = 0;
};

Result result(const Tally& tally, double perSecond) {
  return Result{perSecond, tally.values.load(), tally.lost.load(), tally.reordered.load()};
}

// The engine alone: a filter on the in-pipe thread counts the samples.
bool engineAlone(simmodule::Module& io, double seconds, Result* out) {
  Tally engine;
  aLinkRef id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), io.port());
  if (!id || aLink_InstallUserPacketFilter(id, countingFilter, &engine) != aErrNone) return false;
  putRegistration(id, 0x81);
  const double perSecond = measure(engine.values, seconds);
  putRegistration(id, 0x82);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  aLink_InstallUserPacketFilter(id, nullptr, nullptr);
  aLink_Destroy(&id);
  *out = result(engine, perSecond);
  return true;
}

// A Link: the same samples through its stream filter, queue and worker to a callback.
bool throughLink(simmodule::Module& io, double seconds, Result* out) {
  Tally callback;
  linkSpec spec{};
  spec.type = LINKTYPE_TCPIP;
  spec.serial_num = kSerial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = io.port();
  Link link(spec, "Bench");
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  if (link.setConfig(config) != aErrNone || link.connect() != aErrNone) return false;
  const aErr err = link.registerStreamCallback(
      kAddress, kCommand, kOption, kIndex, true,
      [](const aPacket* packet, void* reference) -> uint8_t {
        static_cast<Tally*>(reference)->take(packet);
        return 0;
      },
      &callback);
  if (err != aErrNone) return false;
  const double perSecond = measure(callback.values, seconds);
  link.enableStream(kAddress, kCommand, kOption, kIndex, false);
  *out = result(callback, perSecond);
  return true;
}

void print(const char* what, const Result& r) {
  std::printf("  %-14s %10.0f /s  (%llu values, %llu lost, %llu reordered)\n", what, r.perSecond,
              static_cast<unsigned long long>(r.values), static_cast<unsigned long long>(r.lost),
              static_cast<unsigned long long>(r.reordered));
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  simmodule::Options options;
  options.address = kAddress;
  auto io = simmodule::Module::startTcp(options);
  if (!io) {
    std::fprintf(stderr, "cannot start the simulated module\n");
    return 1;
  }
  auto persona = std::make_shared<simmodule::Persona>(kAddress, kSerial);
  simmodule::attachPersonas(*io, {persona});

  // As fast as the module can send, then paced: the callback queue holds 499 callbacks, so
  // a worker kept off the processor longer than that many samples take drops values.
  for (int periodUs : {0, 20, 50, 100}) {
    persona->setStreamPeriodUs(periodUs);
    Result engine, callback;
    if (!engineAlone(*io, seconds, &engine) || !throughLink(*io, seconds, &callback)) {
      std::fprintf(stderr, "cannot stream over the link\n");
      return 1;
    }
    if (periodUs == 0)
      std::printf("module streaming as fast as it can:\n");
    else
      std::printf("module streaming every %d us:\n", periodUs);
    print("engine alone", engine);
    print("Link callback", callback);
    std::printf("  %-14s %10.3f\n", "ratio",
                engine.perSecond > 0 ? callback.perSecond / engine.perSecond : 0.0);
  }
  persona->stopStreaming();
  return 0;
}
