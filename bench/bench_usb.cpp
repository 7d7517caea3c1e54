// The link engine over an emulated USB module (umockdev), against the same module over
// loopback TCP: how long creating and destroying a link takes (a USB read waits up to
// 1000 ms for its bulk transfer; destroying must not wait that out), and request/reply
// round trips per second, and what an idle link costs.
//
//   umockdev-wrapper bench_usb [cycles, default 10] [seconds of round trips, default 3]
#include "bench/BenchSupport.h"
#include "link/Tessarine-C.h"
#include "link/aLink.h"
#include "peers/simmodule/UsbDevice.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::cpuSeconds;
constexpr uint32_t kSerial = 0x0BE4C400;

double msSince(Clock::time_point start) {
  return 1000 * bench::since(start);
}

void lifecycle(const char* what, const std::function<aLinkRef()>& create, int cycles) {
  std::vector<double> creates, destroys;
  for (int i = 0; i < cycles; ++i) {
    auto start = Clock::now();
    aLinkRef id = create();
    creates.push_back(msSince(start));
    if (!id) {
      std::printf("%s: link could not be made\n", what);
      return;
    }
    start = Clock::now();
    aLink_Destroy(&id);
    destroys.push_back(msSince(start));
  }
  std::sort(creates.begin(), creates.end());
  std::sort(destroys.begin(), destroys.end());
  std::printf("%-4s create median %7.1f ms   destroy median %7.1f ms, worst %7.1f ms\n", what,
              creates[creates.size() / 2], destroys[destroys.size() / 2], destroys.back());
}

void roundTrips(const char* what, aLinkRef id, double seconds, uint8_t address) {
  std::printf("%-4s %8.0f round trips/s\n", what, bench::linkRoundTrips(id, address, seconds));
}

// CPU time of the whole process (link threads and the emulation) while a link idles.
void idle(const char* what, aLinkRef id, double seconds) {
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::printf("%-4s idle link costs %5.1f %% of a core\n", what,
              100 * (cpuSeconds() - before) / seconds);
  (void)id;
}

} // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  auto bus = simmodule::UsbBus::create();
  if (!bus) {
    std::fprintf(stderr, "bench_usb: run under umockdev-wrapper\n");
    return 77;
  }
  // Two modules: a module takes one connection at a time, and the USB device holds one.
  auto module = simmodule::Module::startTcp();
  auto tcpModule = simmodule::Module::startTcp();
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", kSerial);
  simmodule::UsbIdentity identity{TESSARINE_USB_VENDOR_ID, 0x0012, serial, true, 512};
  if (!module || !tcpModule || !bus->plug(identity, module.get())) return 1;

  lifecycle(
      "USB", [] { return aLink_CreateUSB(kSerial); }, cycles);
  lifecycle(
      "TCP", [&] { return aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), tcpModule->port()); },
      cycles);

  aLinkRef usb = aLink_CreateUSB(kSerial);
  roundTrips("USB", usb, seconds, module->address());
  idle("USB", usb, seconds);
  aLink_Destroy(&usb);
  aLinkRef tcp = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), tcpModule->port());
  roundTrips("TCP", tcp, seconds, module->address());
  idle("TCP", tcp, seconds);
  aLink_Destroy(&tcp);
  Tessarine_libusb_exit();
  return 0;
}
