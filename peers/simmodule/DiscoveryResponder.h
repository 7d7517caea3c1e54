// The module's side of TCP/IP discovery: it listens for the 16-byte request (byte 0 = 1,
// the rest 0) sent to multicast group 232.2.2.2, port 9888, and answers the sender on UDP
// port 9889 with a 16-byte reply, multi-byte fields little-endian:
//
//   byte 0       filler (nobody reads it)
//   byte 1       the module's packet address
//   bytes 2-3    TCP port of the module's packet server
//   bytes 4-7    serial number
//   bytes 8-11   filler
//   byte 12      model number
//   bytes 13-15  filler
//
// The reply leaves from the module's interface address, so the host sees that address as
// the sender. Faults like a broken module's: every reply sent several times, cut short, or
// repeated without end (a flood); and a stale or lying replier's: a reply that places
// another serial number at this module's address and port, sent before the module's own.
#pragma once

#include "peers/simmodule/Wire.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>

namespace simmodule {

struct DiscoveryOptions {
  std::string interface; // the module's IPv4 interface address, dotted
  uint8_t address = 4;   // packet address reported
  uint16_t tcpPort = 0;  // packet server port reported
  uint32_t serial = 0;
  uint8_t model = 0;
  int repeat = 1;             // replies sent per request
  size_t replyLength = 16;    // bytes of the reply that are sent (at most 16)
  int floodMs = 0;            // after a request, keep replying this long
  int floodIntervalMs = 1;    // every this many milliseconds
  uint32_t claimedSerial = 0; // not 0: also answers as this module, at the same place
};

// The reply as the module sends it, all 16 bytes.
Bytes encodeDiscoveryReply(const DiscoveryOptions& options);

class DiscoveryResponder {
public:
  // Null when the sockets cannot be made (the interface address is not this host's, or the
  // group cannot be joined on it).
  static std::unique_ptr<DiscoveryResponder> start(const DiscoveryOptions& options);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  uint64_t requests() const { return requests_; } // well-formed requests heard
  uint64_t ignored() const { return ignored_; }   // other datagrams on the request port

private:
  explicit DiscoveryResponder(const DiscoveryOptions& options) : options_(options) {}
  void run();
  // Sends the reply every floodIntervalMs for floodMs; false when told to stop meanwhile.
  bool flood(const uint8_t* reply, size_t length, const sockaddr_in& to);

  DiscoveryOptions options_;
  int requestFd_ = -1; // bound to the request port, member of the group
  int replyFd_ = -1;   // bound to the interface address, sends the replies
  int wakeFd_ = -1;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> ignored_{0};
  std::thread thread_;
};

} // namespace simmodule
