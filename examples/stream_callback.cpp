// Step 5 of the guide: have the module stream a value and receive it in a callback.
//
//   stream_callback HOST PORT SERIAL
//
// Registers a callback for the temperature of the module's system entity, which has the
// module send a sample whenever it measures; waits for ten samples (at most five seconds),
// then unregisters, which stops the stream.

#include "device/autoGen_SystemClass_CPP.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Link;
using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

namespace {

// What the callback shares with main: the samples seen so far, under a lock, since the
// callback runs on the Link's own worker thread.
struct Samples {
  std::mutex mutex;
  std::condition_variable arrived;
  unsigned count = 0;
  uint32_t last = 0;
};

uint8_t onSample(const aPacket* packet, void* reference) {
  Samples* samples = static_cast<Samples*>(reference);
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
  {
    std::lock_guard<std::mutex> lock(samples->mutex);
    ++samples->count;
    samples->last = value;
  }
  samples->arrived.notify_one();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  linkSpec spec{};
  if (argc != 4 || inet_pton(AF_INET, argv[1], &spec.t.ip.ip_address) != 1) {
    std::fprintf(stderr, "usage: stream_callback HOST PORT SERIAL\n");
    return 2;
  }
  spec.type = LINKTYPE_TCPIP;
  spec.t.ip.ip_port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  spec.serial_num = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));

  Module module(0);
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  aErr err = module.setConfig(config);
  if (err == aErrNone) err = module.connectFromSpec(spec);
  if (err != aErrNone) {
    std::fprintf(stderr, "stream_callback: cannot connect: %s\n", aError_GetErrorText(err));
    return 1;
  }

  Samples samples;
  SystemClass system;
  system.init(&module, 0);
  err = system.registerOptionCallback(SystemClass::OPTION_TEMPERATURE, true, onSample, &samples);
  if (err != aErrNone) {
    std::fprintf(stderr, "stream_callback: cannot register: %s\n", aError_GetErrorText(err));
    return 1;
  }
  bool enough = false;
  {
    std::unique_lock<std::mutex> lock(samples.mutex);
    enough = samples.arrived.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return samples.count >= 10; });
  }
  // Unregistering stops the stream at the module; no callback runs after the Link is gone.
  err = system.registerOptionCallback(SystemClass::OPTION_TEMPERATURE, false, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(samples.mutex);
  std::printf("%u samples, last value %u\n", samples.count, samples.last);
  return enough && err == aErrNone ? 0 : 1;
}
