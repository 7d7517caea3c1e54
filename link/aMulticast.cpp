#include "link/aMulticast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

struct aMulticast {
  int fd = -1;
  sockaddr_storage group{}; // where senders send: the group and port
  socklen_t groupLength = 0;
  sockaddr_storage local{}; // receivers: the group and the port; senders: the interface
  socklen_t localLength = 0;
  in_addr interface {}; // the interface the group is joined and sent on
  bool sender = false;

  ~aMulticast() {
    if (fd >= 0) close(fd);
  }
};

namespace {

constexpr int sRECEIVE_TIMEOUT_MS = 1000;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Resolves a numeric or named host and a port for UDP in `family` (AF_UNSPEC: any).
bool sResolve(const char* host, uint16_t port, int family, bool passive, sockaddr_storage* out,
              socklen_t* outLength) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) return false;
  AddrInfoPtr list(found);
  if (list->ai_addrlen > sizeof(sockaddr_storage)) return false;
  memcpy(out, list->ai_addr, list->ai_addrlen);
  *outLength = list->ai_addrlen;
  return true;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, const char* group, uint16_t port,
                              bool sender) {
  if (group == nullptr) return nullptr;
  if (networkInterface == 0) networkInterface = htonl(INADDR_LOOPBACK);
  char interfaceText[INET_ADDRSTRLEN];
  in_addr interface {};
  interface.s_addr = networkInterface;
  if (inet_ntop(AF_INET, &interface, interfaceText, sizeof interfaceText) == nullptr)
    return nullptr;

  std::unique_ptr<aMulticast> endpoint(new (std::nothrow) aMulticast);
  if (!endpoint) return nullptr;
  // A failure leaves errno as the failing call set it, so that a caller can tell a port
  // that is held (EADDRINUSE) from other failures.
  const auto fail = [&endpoint]() -> aMulticast* {
    const int error = errno;
    endpoint.reset();
    errno = error;
    return nullptr;
  };
  endpoint->sender = sender;
  endpoint->interface = interface;
  if (!sResolve(group, port, AF_UNSPEC, false, &endpoint->group, &endpoint->groupLength))
    return fail();
  // The multicast options below are IPv4 ones; a group of another family makes no endpoint.
  if (endpoint->group.ss_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return fail();
  }
  // A receiver is bound to the group's address rather than to all addresses: a datagram
  // that another host sends straight to one of this host's addresses is not for the group,
  // and must not pass for a member's answer.
  if (sender) {
    if (!sResolve(interfaceText, 0, AF_INET, false, &endpoint->local, &endpoint->localLength))
      return fail();
  } else {
    endpoint->local = endpoint->group;
    endpoint->localLength = endpoint->groupLength;
  }

  endpoint->fd = socket(endpoint->group.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (endpoint->fd < 0) return fail();
  const int off = 0;
  if (setsockopt(endpoint->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return fail();
  if (!sender && bind(endpoint->fd, reinterpret_cast<const sockaddr*>(&endpoint->local),
                      endpoint->localLength) != 0)
    return fail();

  ip_mreq membership{};
  sockaddr_in groupAddress{};
  memcpy(&groupAddress, &endpoint->group, sizeof groupAddress);
  membership.imr_multiaddr = groupAddress.sin_addr;
  membership.imr_interface = interface;
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  // Only the group as joined on this interface: not its datagrams arriving on another
  // interface where some other socket joined it.
  const int allGroups = 0;
  const timeval timeout{sRECEIVE_TIMEOUT_MS / 1000, (sRECEIVE_TIMEOUT_MS % 1000) * 1000};
  if (setsockopt(endpoint->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
          0 ||
      setsockopt(endpoint->fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0 ||
      setsockopt(endpoint->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(endpoint->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      setsockopt(endpoint->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      setsockopt(endpoint->fd, IPPROTO_IP, IP_MULTICAST_ALL, &allGroups, sizeof allGroups) != 0)
    return fail();
  return endpoint.release();
}

int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length) {
  if (endpoint == nullptr) return -2;
  if (!endpoint->sender) return -3;
  if (data == nullptr && length > 0) return -1;
  ssize_t sent;
  do {
    sent = sendto(endpoint->fd, data, length, 0,
                  reinterpret_cast<const sockaddr*>(&endpoint->group), endpoint->groupLength);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size) {
  if (endpoint == nullptr) return -2;
  if (endpoint->sender) return -3;
  if (buffer == nullptr) return -1;
  ssize_t received;
  do {
    received = recv(endpoint->fd, buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? -1 : static_cast<int>(received);
}

void aMulticast_Destroy(aMulticast** endpoint) {
  if (endpoint == nullptr) return;
  delete *endpoint;
  *endpoint = nullptr;
}
