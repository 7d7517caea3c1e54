/// @file
/// Link: one connection to a module through the link engine, with the request-and-reply
/// primitives everything above rests on (UEI values, raw command packets, the address query,
/// store slots, factory data), a packet log file, and the cache and callbacks of streamed
/// values.
///
/// Every operation returns an aErr. Module addresses are even and not zero; requests to any
/// other address are refused with aErrPacket before anything is sent.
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

/** The library's classes. */
namespace Merovant {
/** The object layer over the link engine: Link, Module and the entity classes. */
namespace Tessarine {

/**
 * How a Link reaches the network: whether directly opened links are served through a local
 * link server, whether a failed discovery falls back to the other transport family, and
 * where that server listens. Passed and returned by value.
 */
struct aOrbitConfig {
  /** The defaults: networking and fallback on, loopback only, port 0, 127.0.0.1. */
  aOrbitConfig();

  /** Serve every directly opened module link (USB, TCP/IP, serial) through a local link
   * server and talk to it as a network client; needed for the client link types 4 to 7.
   * Set it false for a plain link of this process alone. */
  bool networkEnabled;
  /** After a failed Link::discoverAndConnect(), try once more with the other transport
   * family. */
  bool fallbackEnabled;
  /** The local server accepts connections on 127.0.0.1 only, not on `interfaceAddress`. */
  bool loopbackOnly;
  uint16_t serverPort;       ///< 0: the server chooses, and the chosen port is written back
  uint32_t interfaceAddress; ///< IPv4, network byte order; the server's and discovery's interface
};

/**
 * The key files a Link uses when it serves or reaches a link server beyond the loopback
 * (Link::setKeys()). Kept apart from aOrbitConfig, whose layout programs built against the
 * library already rely on. Passed and returned by value.
 */
struct aOrbitKeys {
  /** Served beyond the loopback (aOrbitConfig::loopbackOnly false): the server's certificate
   *  file, its secret key in the file's "_secret" twin. Without it nothing is served beyond
   *  the loopback: connect() gives aErrConfiguration. */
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

/**
 * Whether a transport type is one of the networked client link types.
 * @param type a link type.
 * @return true for the types 4 to 7 exactly.
 */
bool isAORBIT(linkType type);

/**
 * One connection to a module. A Link is unconnected after construction; connect(),
 * discoverAndConnect() or connectThroughLinkModule() give it an engine link (aLink.h), which
 * Links for the same module share. Requests are matched to replies by their content alone:
 * the first matching incoming packet goes to whichever caller awaits it. Every reply is
 * awaited at most 1000 ms (aErrTimeout), 3000 ms for opening a store slot and 4000 ms for a
 * UEI bytes value above 1000 bytes.
 *
 * Results of every request while not connected: aErrConnection (getModuleAddress():
 * aErrNotReady; the packet log: aErrConfiguration). An error reply from the module gives the
 * module's own code.
 *
 * Threads: any thread may send requests; two threads awaiting the same kind of reply on one
 * Link may take each other's. Connecting, disconnecting, configuring and destroying belong to
 * one thread while no request runs. Stream callbacks run on the Link's own worker thread.
 */
class Link {
public:
  /**
   * Called on the Link's worker thread for a streamed packet; the packet lives for the call.
   * The return value is not used.
   */
  typedef std::function<uint8_t(const aPacket* packet, void* reference)> StreamCallback;

  /** Elements of a stream key (getStreamKeyElement() selectors). */
  enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE = 0,   ///< the module address, bits 24-31
    STREAM_KEY_COMMAND = 1,  ///< the command, bits 16-23
    STREAM_KEY_OPTION = 2,   ///< the option, bits 8-15
    STREAM_KEY_INDEX = 3,    ///< the entity index, bits 0-7
    STREAM_KEY_SUBINDEX = 4, ///< the subindex, bits 32-39
  };
  /** Stream packet types (data byte 3 of a stream packet). */
  enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_NONE = 0,           ///< not a stream sample
    STREAM_PACKET_BYTE = 1,           ///< an 8-bit sample
    STREAM_PACKET_SHORT = 2,          ///< a 16-bit sample
    STREAM_PACKET_INT = 3,            ///< a 32-bit sample
    STREAM_PACKET_BYTES = 4,          ///< a bytes value in several packets
    STREAM_PACKET_BYTE_SUBINDEX = 5,  ///< an 8-bit sample with a subindex
    STREAM_PACKET_SHORT_SUBINDEX = 6, ///< a 16-bit sample with a subindex
    STREAM_PACKET_INT_SUBINDEX = 7,   ///< a 32-bit sample with a subindex
  };
  /** One cached stream value (getStreamStatus()). */
  struct StreamStatusEntry {
    uint64_t key;   ///< the stream key (createStreamKey())
    uint32_t value; ///< the last sample value
  };

  static constexpr size_t NAME_MAX_LENGTH = 1024;  ///< characters of a name kept
  static constexpr uint8_t STREAM_WILDCARD = 0xFF; ///< a stream key element matching any value

  /**
   * An unconnected Link with the default configuration.
   * @param name a name for diagnostics; its first 1024 characters are kept.
   */
  explicit Link(const char* name);
  /**
   * An unconnected Link that will connect to `spec`.
   * @param spec how the module is reached; copied.
   * @param name a name for diagnostics; its first 1024 characters are kept.
   */
  Link(const linkSpec& spec, const char* name);
  /** Stops the stream worker (no callback runs after this), releases the engine link and the
   * packet log. */
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /** @return the name given at construction. */
  const char* getName() const;
  /**
   * Replaces the specifier connect() uses.
   * @param spec the new specifier; copied.
   * @return aErrNone; aErrBusy while connected.
   */
  aErr setLinkSpecifier(const linkSpec& spec);
  /**
   * @param spec receives the specifier.
   * @return aErrNone; aErrNotFound when none was ever set; aErrParam for null.
   */
  aErr getLinkSpecifier(linkSpec* spec) const;
  /**
   * Replaces the networking configuration.
   * @param config the new configuration.
   * @return aErrNone; aErrMode while connected.
   */
  aErr setConfig(const aOrbitConfig& config);
  /**
   * @param config receives the configuration.
   * @return aErrNone; aErrParam for null.
   */
  aErr getConfig(aOrbitConfig* config) const;
  /**
   * Replaces the key files used to serve or reach a link server beyond the loopback. The
   * names are copied; the files are read when a connection needs them.
   * @param keys the new key files; all empty (the default) for none.
   * @return aErrNone; aErrMode while connected.
   */
  aErr setKeys(const aOrbitKeys& keys);
  /**
   * @param keys receives the key files set by setKeys(); all empty when none were set.
   * @return aErrNone; aErrParam for null.
   */
  aErr getKeys(aOrbitKeys* keys) const;

  /**
   * Connects to the stored specifier and waits until the engine link runs. A USB specifier
   * that carries a bus and port path opens only the module plugged in there.
   * @return aErrNone; aErrConnection when already connected or the link cannot be made;
   *         aErrConfiguration without a specifier or for a client type with networking off;
   *         aErrMode for an unknown transport type.
   */
  aErr connect();
  /**
   * Finds a module by discovery (aDiscovery_EnumerateModules()), stores its specifier and
   * connects to it. With `fallbackEnabled` a search that finds nothing is tried once more on
   * the other transport family.
   * @param type the transport to search.
   * @param serialNumber the module's serial number; 0 for the first module of `model`.
   * @param model the model to look for when `serialNumber` is 0; 0 for any.
   * @return aErrNone; aErrNotFound when no module answers the search; aErrPermission instead
   *         when a module on USB was passed over because the system refused to open it; or
   *         the result of connect().
   */
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  /**
   * Connects by sharing the engine link of `other` (a router and the modules behind it share
   * one connection).
   * @param other a connected Link.
   * @return aErrNone; aErrInitialization when `other` holds no link; aErrConnection when this
   *         Link is connected already.
   */
  aErr connectThroughLinkModule(Link& other);
  /** @return true while a link is held and the engine runs it (aLINK_RUNNING). */
  bool isConnected() const;
  /** @return the engine status of the held link (aLinkStatus); 8 when no link is held. */
  uint32_t getStatus() const;
  /**
   * Releases this Link's use of the engine link; the specifier, configuration and stream
   * registrations stay for a later connect().
   * @return aErrNone, always.
   */
  aErr disconnect();
  /**
   * Resets the engine link (aLink_Reset()): the stream is made again and the queues are fresh.
   * @return aErrNone, always; isConnected() tells whether it came back.
   */
  aErr reset();
  /**
   * Switches batch writing of queued packets (aLink_EnablePooledPackets()).
   * @param enable true to write queued packets in batches.
   * @return aErrNone; aErrParam when not connected.
   */
  aErr enablePooledPackets(bool enable);

  /**
   * Asks which module answers at the other end of the link (an address query).
   * @param address receives the module address; 0 on failure.
   * @return aErrNone; aErrParam for null; aErrNotReady when not connected or no answer came.
   */
  aErr getModuleAddress(uint8_t* address);
  /**
   * Sends a UEI request; a bytes value goes in chunks of 24 bytes.
   * @param request module, command, option with flags, specifier with flags, type and value.
   * @return aErrNone when every packet was written or queued; aErrPacket for an invalid
   *         module address; aErrParam for an unknown type; the refusal of the link otherwise.
   */
  aErr sendUEI(const uei& request);
  /**
   * Sends a UEI request with a subindex before its value (types none, byte, short, int).
   * @param request the request.
   * @param subindex the subindex.
   * @return as sendUEI(const uei&).
   */
  aErr sendUEI(const uei& request, uint8_t subindex);
  /**
   * Awaits a UEI reply. The reply expected is described by `*reply` itself: module,
   * command, option and specifier as the module answers them. The command, option and index
   * arguments are informational.
   * @param module the module address.
   * @param command informational.
   * @param option informational.
   * @param index informational.
   * @param reply describes the reply in; the decoded reply out. An error reply sets bit 7 of
   *        the specifier and the module's code as the byte value.
   * @return aErrNone (also for an error reply: check the specifier); aErrTimeout; aErrPacket
   *         for a reply the filter takes but cannot decode (a data length other than 3, 4, 5
   *         or 7).
   */
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
  /**
   * As receiveUEI() above, with the caller's own filter, which receives `reply` as its
   * reference.
   * @param module the module address.
   * @param command informational.
   * @param option informational.
   * @param index informational.
   * @param reply the filter's reference in; the decoded reply out.
   * @param filter takes the reply; runs on the calling thread.
   * @return as receiveUEI() above.
   */
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                  aPacketFilter filter);
  /**
   * Throws away queued UEI replies of one module, command, option and index.
   * @return aErrNone; aErrConnection without a link.
   */
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  /**
   * Sends a raw command packet: `command` then `length` bytes of `data`.
   * @param module the module address.
   * @param command data byte 0.
   * @param length bytes of `data`, at most 27.
   * @param data the bytes (may be null when `length` is 0).
   * @return aErrNone when the packet was written or queued; aErrParam for a length above 27
   *         or null data; aErrPacket for an invalid address; otherwise the link's refusal
   *         (the error of the write, or aErrOverrun from a full outgoing queue), and then the
   *         packet was not sent.
   */
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  /**
   * Awaits the first incoming packet, from any address, whose data starts with `prefix`.
   * @param module the module address (checked only).
   * @param prefix the first data bytes of the reply.
   * @param length the prefix length in, the reply's data length out.
   * @param buffer receives the reply's data; holds 28 bytes.
   * @return aErrNone; aErrTimeout after 1000 ms; aErrParam for null arguments.
   */
  aErr receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* buffer);
  /**
   * Throws away queued packets whose data starts with `prefix` (late replies to an earlier
   * request).
   * @param prefix the first data bytes.
   * @param length the prefix length.
   * @param dropped receives how many were dropped, when given.
   * @return aErrNone; aErrConnection without a link; aErrParam for a null prefix.
   */
  aErr dropMatchingPackets(const uint8_t* prefix, uint8_t length, size_t* dropped = nullptr);

  /**
   * The capacity of a store slot.
   * @param module the module address.
   * @param store the store number.
   * @param slot the slot number.
   * @param capacity receives the capacity in bytes.
   * @return aErrNone; aErrParam for null; or the module's code.
   */
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  /**
   * The size of the data held in a store slot.
   * @param module the module address.
   * @param store the store number.
   * @param slot the slot number.
   * @param size receives the size in bytes.
   * @return as storeSlotCapacity().
   */
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  /**
   * Writes a store slot: opens it, sends the data in checked chunks and closes it.
   * @param module the module address.
   * @param store the store number.
   * @param slot the slot number.
   * @param data the bytes.
   * @param length the number of bytes.
   * @return aErrNone; aErrParam for null data; aErrMedia when the slot cannot be opened;
   *         aErrIO when the module reports a checksum mismatch (the slot is closed all the
   *         same).
   */
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
  /**
   * Reads a store slot.
   * @param module the module address.
   * @param store the store number.
   * @param slot the slot number.
   * @param buffer receives the bytes.
   * @param capacity bytes `buffer` holds.
   * @param length receives the number of bytes read.
   * @return aErrNone; aErrParam for null; aErrMedia when the slot cannot be opened;
   *         aErrOverrun when the slot holds more than `capacity` (the first `capacity` bytes
   *         are read).
   */
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t capacity, size_t* length);

  /**
   * Reads the factory data block `selector`.
   * @param module the module address.
   * @param selector the block.
   * @param buffer receives the bytes.
   * @param capacity bytes `buffer` holds; must exceed the data.
   * @param length receives the number of bytes read.
   * @return aErrNone; aErrParam for null; aErrOverrun when the data fills `buffer` exactly or
   *         more.
   */
  aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity,
                      size_t* length);
  /**
   * Writes the factory data block `selector`.
   * @param module the module address.
   * @param selector the block.
   * @param data the bytes.
   * @param length the number of bytes.
   * @return aErrNone; aErrParam for null data with a length; aErrSize for a confirmation of
   *         the wrong length; or the module's code.
   */
  aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length);

  /**
   * Records the link's traffic (every packet sent and received, in wire form) into a log
   * file, one line per packet, written by a logger thread. The file is opened for append on
   * the first call and kept for later calls. A call that fails leaves nothing enabled: no
   * file, no logger and no recording in the engine.
   * @param path the log file; null records into the engine's ring only (aLink_PacketDebug_Read()).
   * @return aErrNone; aErrConfiguration without a link; the error of opening the file
   *         (aErrNotFound, aErrPermission, aErrMode for a directory, ...); aErrResource when
   *         the engine's log or the logger thread cannot be made.
   */
  aErr enablePacketLog(const char* path);
  /**
   * Stops recording and the logger thread; the file stays open for a later enable.
   * @return aErrNone; aErrConfiguration without a link.
   */
  aErr disablePacketLog();

  /**
   * Registers a callback for a module's streamed values and has the module start streaming
   * them, or removes the registrations and has it stop. Elements of 0xFF are wildcards (the
   * module address never is). A sample updates the value cache that getStreamValue() and
   * the entity reads use, and queues the callbacks of every matching registration; a full
   * queue (499 calls waiting) drops that call.
   * @param module the module address.
   * @param command the command, or 0xFF.
   * @param option the option, or 0xFF.
   * @param index the entity index, or 0xFF.
   * @param enable true to register and start, false to remove and stop.
   * @param callback run on the Link's worker thread for each sample; may be empty.
   * @param reference handed to the callback.
   * @return aErrNone; aErrParam for an odd module address or 0xFF; aErrConnection without a
   *         link; the module's code when it refuses (nothing stays registered then).
   */
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, StreamCallback callback, void* reference);
  /**
   * registerStreamCallback() without a callback: the samples only fill the value cache.
   * @return as registerStreamCallback().
   */
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  /**
   * The cached value of a stream.
   * @param module the module address.
   * @param command the command.
   * @param option the option.
   * @param index the entity index.
   * @param subindex the subindex (0 for samples without one).
   * @param value receives the value.
   * @return aErrNone for a value not read before; aErrStreamStale for one read before (the
   *         value is given all the same); aErrNotFound when nothing is cached; aErrParam for
   *         null.
   */
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  /**
   * Asks the module whether it streams.
   * @param module the module address.
   * @param state receives the module's answer (1: streaming).
   * @return aErrNone; aErrParam for null; or the results of a request.
   */
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  /**
   * The cached values that match; 0xFF elements are wildcards. Registrations that hold
   * wildcards themselves are not listed.
   * @param module the module address or 0xFF.
   * @param command the command or 0xFF.
   * @param option the option or 0xFF.
   * @param index the entity index or 0xFF.
   * @param subindex the subindex or 0xFF.
   * @param entries receives the entries.
   * @param capacity entries `entries` holds; not 0.
   * @param count receives the number written.
   * @return aErrNone; aErrConnection when not connected; aErrParam for null or capacity 0;
   *         aErrSize when more match than fit (the first `capacity` are written).
   */
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                       size_t* count);
  /**
   * The keys of the stream table that match; 0xFF elements are wildcards.
   * @param module the module address or 0xFF.
   * @param command the command or 0xFF.
   * @param option the option or 0xFF.
   * @param index the entity index or 0xFF.
   * @param subindex the subindex or 0xFF.
   * @param lock true to take the stream table's lock; false only from code that holds it.
   * @return the keys, in ascending order.
   */
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock);

  /**
   * @param packet a packet.
   * @return true for a stream packet (a UEI payload with the stream bit in its specifier).
   */
  static bool isStreamPacket(const aPacket* packet);
  /**
   * @param packet a packet.
   * @param type receives its stream packet type; STREAM_PACKET_NONE when it is none.
   * @return aErrNone; aErrParam for null.
   */
  static aErr getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
  /**
   * @param type a stream packet type.
   * @return true for the types with a subindex (5 to 7).
   */
  static bool isSubindexType(STREAM_PACKET type);
  /**
   * @param packet a packet.
   * @return true for a complete stream sample that getStreamSample() decodes.
   */
  static bool isStreamSample(const aPacket* packet);
  /**
   * Decodes a stream sample.
   * @param packet the sample.
   * @param timestamp receives the 64-bit timestamp.
   * @param value receives the value, widened to 32 bits.
   * @param subindex receives the subindex (0 for types without one).
   * @return aErrNone; aErrPacket for a packet that is not a sample or has the wrong length;
   *         aErrSize for a bytes value; aErrParam for null.
   */
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);
  /**
   * Builds a stream key: subindex in bits 32-39, module 24-31, command 16-23, option 8-15,
   * index 0-7; 0xFF elements are wildcards.
   * @return the key.
   */
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  /**
   * @param key a stream key.
   * @param selector a STREAM_KEY value.
   * @return the element; 0 for a selector above 4.
   */
  static uint8_t getStreamKeyElement(uint64_t key, uint8_t selector);
  /**
   * Splits a sample's timestamp.
   * @param timestamp the timestamp.
   * @param high receives bits 32-63.
   * @param low receives bits 0-31.
   */
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  struct impl; ///< The private record: engine link id, configuration, stream state.

private:
  impl* m_impl;
};

} // namespace Tessarine
} // namespace Merovant
