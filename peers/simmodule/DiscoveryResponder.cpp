/*
 * Answers discovery requests on a background thread. start opens three descriptors and then starts
 * run: a request socket on the shared request port that has joined the group on the given
 * interface, a reply socket bound to that interface, and an eventfd. run waits on the request
 * socket and the eventfd together and accepts only the exact request. For each accepted request it
 * replies to the sender's address on the reply port, sending the optional lying reply first, then
 * the repeats and any flood. The destructor signals the eventfd, joins the thread, and only then
 * closes the descriptors.
 */
#include "peers/simmodule/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simmodule {

namespace {

constexpr const char* kGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
// Requests and replies are both this many bytes; any datagram of another length is counted as
// ignored.
constexpr size_t kMessageSize = 16;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

} // namespace

Bytes encodeDiscoveryReply(const DiscoveryOptions& options) {
  Bytes reply(kMessageSize, 0);
  reply[0] = 0xC3; // fillers carry odd values: the host must not read them
  reply[1] = options.address;
  // The port is stored low byte first: port 9000 (0x2328) gives byte 2 = 0x28 and byte 3 = 0x23.
  reply[2] = static_cast<uint8_t>(options.tcpPort & 0xFF);
  reply[3] = static_cast<uint8_t>(options.tcpPort >> 8);
  // The serial is little-endian in bytes 4-7: 0x01020304 gives 04 03 02 01.
  for (int i = 0; i < 4; ++i)
    reply[4 + i] = static_cast<uint8_t>(options.serial >> (8 * i));
  for (int i = 8; i < 12; ++i)
    reply[i] = 0xA5;
  reply[12] = options.model;
  reply[13] = 0x5A;
  reply[14] = 0x5A;
  reply[15] = 0x5A;
  return reply;
}

std::unique_ptr<DiscoveryResponder> DiscoveryResponder::start(const DiscoveryOptions& options) {
  std::unique_ptr<DiscoveryResponder> responder(new DiscoveryResponder(options));
  in_addr interface {};
  in_addr group{};
  // Returning null here lets the unique_ptr destroy the responder; no thread has started, so the
  // destructor only closes the descriptors already opened.
  if (inet_pton(AF_INET, options.interface.c_str(), &interface) != 1 ||
      inet_pton(AF_INET, kGroup, &group) != 1)
    return nullptr;
  // The eventfd is non-blocking, so the destructor's write cannot block, and any non-zero count is
  // enough to wake poll.
  responder->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  responder->requestFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  responder->replyFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (responder->wakeFd_ < 0 || responder->requestFd_ < 0 || responder->replyFd_ < 0)
    return nullptr;

  // Several modules on one host share the request port; each gets every request.
  const int one = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(kRequestPort);
  ip_mreq membership{};
  membership.imr_multiaddr = group;
  membership.imr_interface = interface;
  // SO_REUSEADDR must be set before bind so that several responders on one host can bind the same
  // request port.
  if (setsockopt(responder->requestFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(responder->requestFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      setsockopt(responder->requestFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                 sizeof membership) != 0)
    return nullptr;

  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr = interface;
  own.sin_port = 0;
  // Binding to the interface address makes the replies leave from that address; port 0 lets the
  // system pick the source port.
  if (bind(responder->replyFd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return nullptr;

  responder->thread_ = std::thread(&DiscoveryResponder::run, responder.get());
  return responder;
}

DiscoveryResponder::~DiscoveryResponder() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // The thread polls the wake descriptor; a full counter still wakes it.
    }
    thread_.join();
  }
  closeFd(requestFd_);
  closeFd(replyFd_);
  closeFd(wakeFd_);
}

bool DiscoveryResponder::flood(const uint8_t* reply, size_t length, const sockaddr_in& to) {
  // With floodMs 50 and floodIntervalMs 1, a reply goes out about once a millisecond until 50 ms
  // have passed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.floodMs);
  while (std::chrono::steady_clock::now() < end) {
    sendto(replyFd_, reply, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd wake{wakeFd_, POLLIN, 0};
    // Any readiness on the wake descriptor ends the flood early, and run then returns.
    if (poll(&wake, 1, options_.floodIntervalMs) > 0) return false;
  }
  return true;
}

void DiscoveryResponder::run() {
  const Bytes reply = encodeDiscoveryReply(options_);
  DiscoveryOptions claimed = options_;
  claimed.serial = options_.claimedSerial;
  const Bytes lie = encodeDiscoveryReply(claimed);
  // A replyLength above 16 sends the full reply; a smaller value cuts the reply short.
  const size_t length = options_.replyLength < reply.size() ? options_.replyLength : reply.size();
  for (;;) {
    pollfd fds[2] = {{requestFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The wake descriptor is checked first, so a stop request takes precedence over a pending
    // request.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    uint8_t request[64];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = recvfrom(requestFd_, request, sizeof request, 0,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) continue;
    // Only element 0 is 1 and the rest are zero, which is the one request this responder accepts.
    static const uint8_t expected[kMessageSize] = {1};
    if (received != static_cast<ssize_t>(kMessageSize) ||
        std::memcmp(request, expected, kMessageSize) != 0) {
      ++ignored_;
      continue;
    }
    ++requests_;
    sockaddr_in to = sender;
    to.sin_port = htons(kReplyPort);
    // The lying reply, which carries claimedSerial at this module's address and port, goes out
    // before the module's own replies.
    if (options_.claimedSerial != 0)
      sendto(replyFd_, lie.data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (int i = 0; i < options_.repeat; ++i)
      sendto(replyFd_, reply.data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (options_.floodMs > 0 && !flood(reply.data(), length, to)) return;
  }
}

} // namespace simmodule
