#pragma once
// Pieces the benchmarks share: elapsed and CPU time, the raw loopback client they compare
// with, echo round trips through a link to the simulated module, and the simulated boot ROM
// with the image the boot ROM benchmarks load.

#include "link/aLink.h"
#include "peers/simmodule/Wire.h"
#include "tests/support/PeerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time the whole process has used (every thread, user and system).
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A blocking TCP connection to `port` on the loopback with Nagle off; -1 on failure.
inline int rawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool echoReplyFilter(const aPacket* packet, const void* sequence) {
  return packet->dataSize == 3 && packet->data[0] == simmodule::kCmdEcho &&
         packet->data[1] == *static_cast<const uint8_t*>(sequence);
}

// Round trips through a link for `seconds`: one echo request to the module at `address`,
// then a wait of up to 2 s for its reply. Returns round trips per second; a reply that does
// not come ends the run.
inline double linkRoundTrips(aLinkRef id, uint8_t address, double seconds) {
  long count = 0;
  const auto start = Clock::now();
  while (since(start) < seconds) {
    const uint8_t sequence = static_cast<uint8_t>(count);
    const uint8_t data[3] = {simmodule::kCmdEcho, sequence, 0};
    aPacket* request = aPacket_CreateWithData(address, sizeof data, data);
    aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitFirst(id, echoReplyFilter, &sequence, 2000);
    if (!reply) break;
    aPacket_Destroy(&reply);
    ++count;
  }
  return count / since(start);
}

// The pseudo-terminal a simulated boot ROM (a peers/ program) prints as its first line;
// empty, with a message, when it did not start.
inline std::string romPort(PeerProcess& rom) {
  const std::string port = rom.readTrimmedLine();
  if (port.empty()) std::fprintf(stderr, "the simulated ROM did not start\n");
  return port;
}

// The image the boot ROM benchmarks load: `size` bytes whose pattern changes along each
// 512-byte stretch and from one stretch to the next.
inline std::vector<unsigned char> romImage(unsigned size) {
  std::vector<unsigned char> image(size);
  for (unsigned i = 0; i < size; ++i)
    image[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
  return image;
}

} // namespace bench
