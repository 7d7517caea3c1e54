// TCP/IP and networked module discovery, and the host's IPv4 interfaces.

#include "link/discover.h"

#include "link/aMulticast.h"
#include "link/aThreadAnnotations.h"
#include "link/aZeroMQHandles.h"
#include "link/unix_time.h"
#include "link/zBeaconInterface.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// TCP/IP discovery: a request to a multicast group, unicast replies to a fixed port.
constexpr const char* sTCPIP_GROUP = "232.2.2.2";
constexpr uint16_t sTCPIP_REQUEST_PORT = 9888;
constexpr uint16_t sTCPIP_REPLY_PORT = 9889;
constexpr int sTCPIP_REPLY_WAIT_MS = 2000;
// The whole search ends this long after its requests went out, however many replies keep
// arriving: a module answers within a wait, and a sender that never stops cannot hold it.
constexpr int sTCPIP_SEARCH_MS = 4000;
constexpr size_t sTCPIP_MESSAGE_SIZE = 16;
// Fields a reply must hold: everything up to the end of the serial number.
constexpr size_t sTCPIP_REPLY_MINIMUM = 8;
constexpr size_t sTCPIP_MODEL_OFFSET = 12;
// Replies taken in one search at most, so that a sender that never stops cannot keep the
// search going for ever.
constexpr int sTCPIP_MAX_REPLIES = 1024;

// The beacon search: receives tried at most (the wait of each is the beacon wait).
constexpr int sBEACON_ATTEMPTS = 22;

uint32_t sLoopback() {
  return htonl(INADDR_LOOPBACK);
}

// A socket descriptor owned by scope.
class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

private:
  int fd_;
};

// Hands one specifier to the callback and counts it when asked; the count stops at 255.
// Returns what the callback said about going on.
bool sReport(aDiscoveryModuleFoundProc callback, void* reference, const linkSpec& spec,
             uint8_t* count) {
  bool counted = false;
  const bool goOn = callback(&spec, &counted, reference);
  if (counted && *count < 255) ++*count;
  return goOn;
}

// The host's IPv4 interface addresses; -1 when the list cannot be read.
int sIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  uint32_t found = 0;
  for (const ifaddrs* entry = list; entry != nullptr && found < capacity; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address{};
    memcpy(&address, entry->ifa_addr, sizeof address);
    addresses[found++] = address.sin_addr.s_addr;
  }
  freeifaddrs(list);
  return static_cast<int>(found);
}

uint32_t sRead32LE(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// --- TCP/IP search -------------------------------------------------------------------------

// Replies come to one fixed port, and the system hands a datagram to one of the sockets
// bound to it: two searches at once in this process would take each other's replies. One
// search at a time holds this lock from opening its reply socket until it ends.
Mutex sTcpipSearchLock;

// Opens the socket the replies come to: address reuse on, bound to the reply port on
// `address` (network byte order; INADDR_ANY for all interfaces), the reply wait as its
// receive time-out. False when any step fails.
bool sOpenReplySocket(const Socket& reply, uint32_t address) {
  if (!reply.valid()) return false;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(sTCPIP_REPLY_PORT);
  const timeval wait{sTCPIP_REPLY_WAIT_MS / 1000, (sTCPIP_REPLY_WAIT_MS % 1000) * 1000};
  return setsockopt(reply.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         bind(reply.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
         setsockopt(reply.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

// Sends one discovery request to the group from the interface with `address` (network byte
// order), or from the system's default interface when `address` is 0. Each request has its
// own socket, closed after sending. True when the request went out.
bool sSendRequest(uint32_t address) {
  Socket request(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!request.valid()) return false;
  const int on = 1;
  const unsigned char ttl = 1;
  if (setsockopt(request.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(request.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return false;
  if (address != 0) {
    in_addr interface {};
    interface.s_addr = address;
    if (setsockopt(request.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
      return false;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(sTCPIP_REQUEST_PORT);
  if (inet_pton(AF_INET, sTCPIP_GROUP, &group.sin_addr) != 1) return false;
  uint8_t message[sTCPIP_MESSAGE_SIZE] = {1};
  const ssize_t sent = sendto(request.get(), message, sizeof message, 0,
                              reinterpret_cast<const sockaddr*>(&group), sizeof group);
  return sent == static_cast<ssize_t>(sizeof message);
}

// Sends the request from the given interface, or from every IPv4 interface of the host but
// the loopback and unset ones; returns how many requests went out.
int sSendRequests(uint32_t networkInterface, bool allInterfaces) {
  if (!allInterfaces) return sSendRequest(networkInterface) ? 1 : 0;
  uint32_t addresses[aDISCOVERY_MAX_INTERFACES];
  const int found = sIPv4Interfaces(addresses, aDISCOVERY_MAX_INTERFACES);
  if (found < 0) return sSendRequest(0) ? 1 : 0;
  int sent = 0;
  for (int i = 0; i < found; ++i) {
    if (addresses[i] == sLoopback() || addresses[i] == 0) continue;
    if (sSendRequest(addresses[i])) ++sent;
  }
  return sent;
}

// --- Networked searches --------------------------------------------------------------------

// Specifiers already reported in one search: a module heard again is skipped.
class SeenSpecs {
public:
  bool seen(const linkSpec& spec) const {
    for (const linkSpec& earlier : seen_)
      if (earlier.type == spec.type && earlier.serial_num == spec.serial_num &&
          earlier.t.ip.ip_address == spec.t.ip.ip_address &&
          earlier.t.ip.ip_port == spec.t.ip.ip_port)
        return true;
    return false;
  }
  void remember(const linkSpec& spec) { seen_.push_back(spec); }

private:
  std::vector<linkSpec> seen_;
};

// Probes the request ports on the loopback interface. A port that a receiver can be bound
// to has no server; on a port that is held, the server is asked for its specifier.
uint8_t sFindLinkSpecsMulticast(aDiscoveryModuleFoundProc callback, void* reference,
                                bool localFilter) {
  uint8_t count = 0;
  SeenSpecs seen;
  bool goOn = true;
  for (int offset = 0; offset < aDISCOVERY_PROBE_OFFSETS && goOn; ++offset) {
    {
      aMulticastPtr probe(
          aDiscovery_CreateProbeEndpoint(aDISCOVERY_PROBE_REQUEST_PORT, offset, false));
      // Only a port that another socket holds means a server; any other failure (no
      // multicast on this host, say) is no reason to ask.
      if (probe || errno != EADDRINUSE) continue;
    }
    aMulticastPtr replies(
        aDiscovery_CreateProbeEndpoint(aDISCOVERY_PROBE_REPLY_PORT, offset, false));
    aMulticastPtr request(
        aDiscovery_CreateProbeEndpoint(aDISCOVERY_PROBE_REQUEST_PORT, offset, true));
    if (!replies || !request) continue;
    const uint32_t word = aDISCOVERY_PROBE_REQUEST;
    if (aMulticast_Send(request.get(), &word, sizeof word) != static_cast<int>(sizeof word))
      continue;
    // Room for more than a specifier, so that a longer datagram is not cut to look like one.
    uint8_t reply[2 * sizeof(linkSpec)];
    const int received = aMulticast_Receive(replies.get(), reply, sizeof reply);
    linkSpec spec;
    if (received < 0 ||
        !aDiscovery_ParseNetworkedReply(reply, static_cast<size_t>(received), &spec))
      continue;
    if (seen.seen(spec)) continue;
    if (localFilter && spec.t.ip.ip_address != sLoopback()) continue;
    seen.remember(spec);
    goOn = sReport(callback, reference, spec, &count);
  }
  return count;
}

// Runs a beacon on the interface already set: publishes the discovery text and takes the
// specifiers that servers publish in answer.
uint8_t sBeaconSearch(aDiscoveryModuleFoundProc callback, void* reference, bool localFilter) {
  uint8_t count = 0;
  // This host's beacon address; 0 when it is not an IPv4 one.
  uint32_t hostAddress = 0;
  aZactorPtr beacon = zBeaconInterface_startBeacon(&hostAddress);
  if (!beacon) return 0;
  zsock_send(beacon.get(), "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER,
             aDISCOVERY_BEACON_FILTER_LENGTH, aDISCOVERY_BEACON_INTERVAL_MS);
  zsock_send(beacon.get(), "sb", "SUBSCRIBE", "", static_cast<size_t>(0));

  SeenSpecs seen;
  bool goOn = true;
  for (int attempt = 0; attempt < sBEACON_ATTEMPTS && goOn; ++attempt) {
    aZmsgPtr message(zmsg_recv(beacon.get()));
    if (!message) continue;
    aZstrPtr sender(zmsg_popstr(message.get()));
    aZframePtr payload(zmsg_pop(message.get()));
    if (!sender || !payload) continue;
    linkSpec spec;
    if (!aDiscovery_ParseNetworkedReply(zframe_data(payload.get()), zframe_size(payload.get()),
                                        &spec))
      continue;
    if (seen.seen(spec)) continue;
    if (localFilter && spec.t.ip.ip_address != sLoopback() &&
        (hostAddress == 0 || spec.t.ip.ip_address != hostAddress))
      continue;
    seen.remember(spec);
    goOn = sReport(callback, reference, spec, &count);
  }

  zstr_sendx(beacon.get(), "SILENCE", nullptr);
  zstr_sendx(beacon.get(), "UNSUBSCRIBE", nullptr);
  return count;
}

// The beacon search on the interface with the dotted address `interface`, with the process's
// beacon interface setting switched to it for the whole search.
uint8_t sFindLinkSpecsBeacon(aDiscoveryModuleFoundProc callback, void* reference,
                             const char* interface, bool localFilter) {
  if (!zBeaconInterface_backupSetAndLock(interface)) return 0;
  const uint8_t count = sBeaconSearch(callback, reference, localFilter);
  zBeaconInterface_restoreAndUnlock();
  return count;
}

} // namespace

aMulticast* aDiscovery_CreateProbeEndpoint(uint16_t basePort, int offset, bool sender) {
  if (offset < 0 || offset >= aDISCOVERY_PROBE_OFFSETS) {
    errno = EINVAL;
    return nullptr;
  }
  return aMulticast_Create(sLoopback(), aDISCOVERY_PROBE_GROUP,
                           static_cast<uint16_t>(basePort + offset), sender);
}

bool aDiscovery_IsProbeRequest(const uint8_t* bytes, size_t length) {
  uint32_t word = 0;
  if (bytes == nullptr || length != sizeof word) return false;
  memcpy(&word, bytes, sizeof word);
  return word == aDISCOVERY_PROBE_REQUEST;
}

bool aDiscovery_ParseTCPIPReply(const uint8_t* bytes, size_t length, uint32_t senderAddress,
                                linkSpec* spec) {
  if (bytes == nullptr || spec == nullptr || length < sTCPIP_REPLY_MINIMUM) return false;
  memset(spec, 0, sizeof *spec);
  spec->type = LINKTYPE_TCPIP;
  spec->module = bytes[1];
  spec->t.ip.ip_port = static_cast<uint32_t>(bytes[2]) | static_cast<uint32_t>(bytes[3]) << 8;
  spec->serial_num = sRead32LE(bytes + 4);
  spec->router = spec->module;
  spec->router_serial = spec->serial_num;
  spec->model = length > sTCPIP_MODEL_OFFSET ? bytes[sTCPIP_MODEL_OFFSET] : 0xFF;
  spec->t.ip.ip_address = senderAddress;
  return true;
}

bool aDiscovery_ParseNetworkedReply(const uint8_t* bytes, size_t length, linkSpec* spec) {
  if (bytes == nullptr || spec == nullptr || length != sizeof(linkSpec)) return false;
  linkSpec received;
  memcpy(&received, bytes, sizeof received);
  if (received.type < LINKTYPE_AORBIT_FIRST || received.type > LINKTYPE_AORBIT_LAST) return false;
  if (received.t.ip.ip_port == 0 || received.t.ip.ip_port > 0xFFFF) return false;
  // Keep the fields of a networked specifier only; the rest of the record is zero.
  memset(spec, 0, sizeof *spec);
  spec->type = received.type;
  spec->serial_num = received.serial_num;
  spec->module = received.module;
  spec->router = received.router;
  spec->router_serial = received.router_serial;
  spec->model = received.model;
  spec->t.ip.ip_address = received.t.ip.ip_address;
  spec->t.ip.ip_port = received.t.ip.ip_port;
  return true;
}

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* reference,
                                         uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  const bool allInterfaces = networkInterface == 0 || networkInterface == sLoopback();
  // Held for the whole search, callback calls included: a callback must not search over
  // TCP/IP itself.
  MutexLock searching(sTcpipSearchLock);
  Socket reply(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  const bool replyOpen =
      sOpenReplySocket(reply, allInterfaces ? htonl(INADDR_ANY) : networkInterface);
  const int sent = sSendRequests(networkInterface, allInterfaces);
  if (!replyOpen || sent == 0) return 0;

  uint8_t count = 0;
  bool goOn = true;
  const uint64_t started = aTime_GetMSTicks();
  for (int replies = 0; goOn && replies < sTCPIP_MAX_REPLIES; ++replies) {
    // Each wait is the reply wait, cut short by the end of the search.
    const uint64_t spent = aTime_GetMSTicks() - started;
    if (spent >= static_cast<uint64_t>(sTCPIP_SEARCH_MS)) break;
    const int wait = static_cast<int>(
        std::min<uint64_t>(sTCPIP_REPLY_WAIT_MS, static_cast<uint64_t>(sTCPIP_SEARCH_MS) - spent));
    pollfd ready{reply.get(), POLLIN, 0};
    const int polled = poll(&ready, 1, wait);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break; // a wait ended without a reply
    uint8_t message[sTCPIP_MESSAGE_SIZE];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = recvfrom(reply.get(), message, sizeof message, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) continue; // gone meanwhile; the next wait tells
    linkSpec spec;
    if (!aDiscovery_ParseTCPIPReply(message, static_cast<size_t>(received), sender.sin_addr.s_addr,
                                    &spec))
      continue;
    goOn = sReport(callback, reference, spec, &count);
  }
  return count;
}

uint8_t aDiscovery_Enumerate_aOrbitModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  const bool local = networkInterface == 0 || networkInterface == sLoopback();
  uint32_t addresses[aDISCOVERY_MAX_INTERFACES];
  const int interfaces = sIPv4Interfaces(addresses, aDISCOVERY_MAX_INTERFACES);
  if (local || interfaces <= 0) return sFindLinkSpecsMulticast(callback, reference, true);
  char dotted[INET_ADDRSTRLEN];
  if (aDiscovery_ConvertIPv4Interface(networkInterface, dotted, sizeof dotted) == 0) return 0;
  return sFindLinkSpecsBeacon(callback, reference, dotted, false);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (addresses == nullptr) return 0;
  const int found = sIPv4Interfaces(addresses, capacity);
  return found < 0 ? 0 : static_cast<uint32_t>(found);
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size) {
  if (buffer == nullptr || size < INET_ADDRSTRLEN) return 0;
  in_addr value{};
  value.s_addr = address;
  if (inet_ntop(AF_INET, &value, buffer, size) == nullptr) return 0;
  return static_cast<uint32_t>(strlen(buffer));
}
