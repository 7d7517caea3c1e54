// Link: one connection to a module through the link engine, with the request-and-reply
// primitives everything above rests on (UEI values, raw command packets, the address query,
// store slots, factory data), a packet log file, and the cache and callbacks of streamed
// values.
//
// Every operation returns an aErr. Module addresses are even and not zero; requests to any
// other address are refused with aErrPacket before anything is sent.
#pragma once

#include "link/aError.h"
#include "link/aPacket.h"
#include "link/aUEI.h"
#include "link/discover.h"
#include "link/packetfifo.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Merovant {
namespace Tessarine {

// How a Link reaches the network: whether directly opened links are served through a local
// link server, whether a failed discovery falls back to the other transport family, and
// where that server listens.
struct aOrbitConfig {
  aOrbitConfig();

  bool networkEnabled;
  bool fallbackEnabled;
  bool loopbackOnly;
  uint16_t serverPort;       // 0: the server chooses, and the chosen port is written back
  uint32_t interfaceAddress; // IPv4, network byte order

  /** Served beyond the loopback (`loopbackOnly` false): the server's certificate file, its
   *  secret key in the file's "_secret" twin. Without it nothing is served beyond the
   *  loopback: connect() gives aErrConfiguration. */
  std::string serverCertificate;
  /** Served beyond the loopback: the folder of the public certificates of the clients
   *  allowed in. */
  std::string authorizedKeys;
  /** A network client link (types 4 to 7) to a server beyond the loopback: the client's
   *  certificate file, its secret key in the "_secret" twin. Empty: the link holds no key
   *  (enough for a server on the loopback). */
  std::string clientCertificate;
  /** With `clientCertificate`: the server's public certificate file. */
  std::string remoteServerCertificate;

  /**
   * Names the four key files after their places in a storage folder: "linkserver/server.key"
   * (with "linkserver/server.key_secret"), "linkserver/authorized/",
   * "linkserver/client.key" (with "linkserver/client.key_secret") and
   * "linkserver/server.pub". Nothing is read or checked until a connection needs the keys.
   * @param root the storage folder; an empty one names the files relative to the working
   *   directory.
   */
  void useKeyFolder(const std::string& root);
};

// True for the networked client link types 4 to 7.
bool isAORBIT(linkType type);

class Link {
public:
  // Called on the Link's worker thread for a streamed packet; the packet lives for the call.
  typedef std::function<uint8_t(const aPacket* packet, void* reference)> StreamCallback;

  // Elements of a stream key (getStreamKeyElement selectors).
  enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
  };
  // Stream packet types (data byte 3 of a stream packet).
  enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_BYTE = 1,
    STREAM_PACKET_SHORT = 2,
    STREAM_PACKET_INT = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_BYTE_SUBINDEX = 5,
    STREAM_PACKET_SHORT_SUBINDEX = 6,
    STREAM_PACKET_INT_SUBINDEX = 7,
  };
  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };

  static constexpr size_t NAME_MAX_LENGTH = 1024;
  static constexpr uint8_t STREAM_WILDCARD = 0xFF;

  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Configuration.
  const char* getName() const;
  aErr setLinkSpecifier(const linkSpec& spec);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr setConfig(const aOrbitConfig& config);
  aErr getConfig(aOrbitConfig* config) const;

  // Connection.
  aErr connect();
  // aErrNotFound when no module answers the search; aErrPermission instead when a module on
  // USB was passed over because the system refused to open it.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  uint32_t getStatus() const;
  aErr disconnect();
  aErr reset();
  aErr enablePooledPackets(bool enable);

  // Requests.
  aErr getModuleAddress(uint8_t* address);
  aErr sendUEI(const uei& request);
  aErr sendUEI(const uei& request, uint8_t subindex);
  // The reply expected is described by *reply itself: module, command, option and
  // specifier as the module answers them. The command, option and index arguments are
  // informational. A reply the filter takes but cannot decode (a data length other than 3,
  // 4, 5 or 7) gives aErrPacket.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
  // With the caller's own filter, which receives `reply` as its reference.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                  aPacketFilter filter);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // `*length`: the prefix length in, the reply's data length out; `buffer` holds 28 bytes.
  aErr receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* buffer);
  // Throws away queued packets whose data starts with `prefix` (late replies to an earlier
  // request); `*dropped` gets how many when given.
  aErr dropMatchingPackets(const uint8_t* prefix, uint8_t length, size_t* dropped = nullptr);

  // Store slots.
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t capacity, size_t* length);

  // Factory data.
  aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity,
                      size_t* length);
  aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length);

  // Packet log file.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Streams.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, StreamCallback callback, void* reference);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                       size_t* count);
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock);

  // Stream packets and keys; no link needed.
  static bool isStreamPacket(const aPacket* packet);
  static aErr getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
  static bool isSubindexType(STREAM_PACKET type);
  static bool isStreamSample(const aPacket* packet);
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, uint8_t selector);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  struct impl;

private:
  impl* m_impl;
};

} // namespace Tessarine
} // namespace Merovant
