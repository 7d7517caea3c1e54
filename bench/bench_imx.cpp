// Loading a 64 KiB image through the i.MX boot ROM's serial download protocol on a UART at
// 115200 bit/s. The simulated ROM (peers/sdp_rom.py) passes bytes in both directions no
// faster than the line would, so the figure compares the loader with what the line allows:
// image bytes over the line's raw rate, ten bits a byte.
//
// Prints the rate of the write (from the write-file command to the completion word) and of
// the whole load with its status request and the jump, against the line's limit. Goal: at
// least 0.9.
#include "bench/BenchSupport.h"
#include "bootrom/SDPLoader.h"
#include "bootrom/Serial_SDPLoader_unix.h"
#include "link/unix_time.h"
#include "tests/support/PeerProcess.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBaud = 115200;
constexpr unsigned kImage = 64 * 1024;

} // namespace

int main() {
  PeerProcess rom({"/usr/bin/python3", SOURCE_DIR "/peers/sdp_rom.py"});
  const std::string port = bench::romPort(rom);
  if (port.empty()) return 1;
  std::vector<unsigned char> image = bench::romImage(kImage);

  SDPLoader loader;
  if (!loader.setLoader(new Serial_SDPLoader(port.c_str(), kBaud)) ||
      loader.init() != SDPLoader::SDP_OK) {
    std::fprintf(stderr, "cannot open %s\n", port.c_str());
    return 1;
  }
  const uint64_t start = aTime_GetMSTicks();
  const int written = loader.writeLoader(image, 0x20000000);
  const uint64_t loaded = aTime_GetMSTicks();
  if (written != SDPLoader::SDP_OK) {
    std::fprintf(stderr, "load failed: %s\n", loader.lastError().c_str());
    return 1;
  }
  const int started = loader.startLoader(0x20000400);
  const uint64_t end = aTime_GetMSTicks();
  if (started != SDPLoader::SDP_OK) {
    std::fprintf(stderr, "jump failed: %s\n", loader.lastError().c_str());
    return 1;
  }

  const double limit = kBaud / 10.0;
  const double loadRate = kImage / ((loaded - start) / 1000.0);
  const double wholeRate = kImage / ((end - start) / 1000.0);
  std::printf("i.MX SDP over a UART, %u bytes at %u bit/s; line limit %.0f bytes/s\n", kImage,
              kBaud, limit);
  std::printf("  write file (status, command, data, completion word): %.2f s  %.0f bytes/s  "
              "%.3f of the limit (goal 0.9)\n",
              (loaded - start) / 1000.0, loadRate, loadRate / limit);
  std::printf("  with the jump and its answer:                        %.2f s  %.0f bytes/s  "
              "%.3f of the limit\n",
              (end - start) / 1000.0, wholeRate, wholeRate / limit);
  return 0;
}
