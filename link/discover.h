#pragma once
/// @file
/// Module discovery: how a module is reached, and the searches that find modules over USB,
/// TCP/IP and the networked layer.

#include <cstddef>
#include <cstdint>

#include "link/aError.h"
#include "link/aMulticast.h"

/// Transport of a link: 0 none, 1 USB, 2 TCP/IP, 3 serial port, 4 to 7 networked client links.
typedef uint32_t linkType;

#define LINKTYPE_NONE 0         ///< no transport
#define LINKTYPE_USB 1          ///< USB
#define LINKTYPE_TCPIP 2        ///< TCP/IP
#define LINKTYPE_SERIAL 3       ///< a serial port
#define LINKTYPE_AORBIT_FIRST 4 ///< the first networked client link type
#define LINKTYPE_AORBIT_LAST 7  ///< the last networked client link type

/// A link specifier. Its 128-byte layout is also the payload of networked discovery messages,
/// so it is fixed; every field is in host byte order except the IPv4 address.
typedef struct linkSpec {
  linkType type;       ///< offset 0
  uint32_t serial_num; ///< offset 4
  uint32_t module;     ///< offset 8: the module's own packet address, 0 until learnt
  uint32_t router;     ///< offset 12: address of the module it is reached through, 0 until learnt
  uint32_t router_serial; ///< offset 16: 0 until learnt
  uint32_t model;         ///< offset 20
  union {                 // offset 24: the transport part
    struct {
      uint32_t ip_address; ///< network byte order: its bytes are the dotted address in order
      uint32_t ip_port;    ///< TCP port, host order
    } ip;                  ///< TCP/IP and networked links
    struct {
      uint32_t usb_id; ///< the serial number again
      /// Offset 28: where the module is plugged in, as USB discovery found it: the bus
      /// number (0: not known) and the hub port numbers from the root hub down. A module
      /// that re-enumerates keeps them. A link made from the specifier opens only the
      /// module at this place.
      uint8_t bus;
      uint8_t port_depth; ///< hub port numbers in use
      uint8_t ports[7];   ///< hub port numbers from the root hub down
    } usb;
    struct {
      uint32_t baudrate; ///< bit/s
      char port[100];    ///< device path, zero-terminated
    } serial;
    uint8_t bytes[104]; ///< the raw bytes
  } t;                  ///< offset 24: the transport part, by `type`
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec is a fixed 128-byte record");

/// Called once per module found; `spec` is valid only during the call. Setting *counted
/// counts the module in the result; returning false ends the search at once.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* counted, void* reference);

// Specifiers handed out by the functions below belong to the caller.
/// A zeroed specifier of `type` on the heap; null when memory is short.
linkSpec* aLinkSpec_Create(linkType type);
/// A heap copy of `spec`; null for null or when memory is short.
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
/// Frees a specifier and sets `*spec` to null. aErrParam for a null pointer or specifier.
aErr aLinkSpec_Destroy(linkSpec** spec);

/**
 * Runs the search for one transport. Each search is bounded in time (a TCP/IP search ends
 * 4 s after its requests went out, whatever keeps arriving); searches of one process take
 * turns. USB specifiers carry the bus and hub port path the module is plugged in at
 * (linkSpec::t), so a link made from one opens only the module at that place.
 * @param type LINKTYPE_USB, LINKTYPE_TCPIP or a networked type (4 to 7).
 * @param callback called once per module found, on the calling thread.
 * @param reference handed to the callback.
 * @param networkInterface an IPv4 address in network byte order; 0 or 127.0.0.1 mean all
 *        interfaces (TCP/IP) or local mode (networked search); unused for USB.
 * @return how many modules the callback counted (0 to 255); 0 for a null callback or
 *         another type.
 */
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface);
/// The first module with serial number `serialNum` the search finds, as a heap specifier
/// (aLinkSpec_Destroy()); null when none answers or for serial number 0.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNum, uint32_t networkInterface);
/// The first module the search finds, as a heap specifier; null when none answers.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/// The USB search, called by aDiscovery_EnumerateModules(); results alike.
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* reference);
/// How many modules on USB the system does not let this process open (their device nodes
/// refuse it), 0 to 255: such modules cannot be asked for their serial number, so the
/// searches above pass over them. A search of its own, for telling why a module was not found.
uint8_t aDiscovery_CountUSBModulesDenied(void);
/// The TCP/IP search (multicast request, replies for up to 4 s); results as
/// aDiscovery_EnumerateModules().
uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* reference,
                                         uint32_t networkInterface);
/// The networked search (the local probe, then the beacon); results as
/// aDiscovery_EnumerateModules().
uint8_t aDiscovery_Enumerate_aOrbitModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);

/// Interfaces the searches and the link server look at, at most.
constexpr uint32_t aDISCOVERY_MAX_INTERFACES = 50;
/// The host's IPv4 interface addresses (network byte order, in the order the system lists
/// them) into `addresses` (`capacity` entries); returns how many were written.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);
/// Writes the dotted form of `address` into `buffer` (at least 16 bytes) and returns its
/// length, 0 when the buffer is too small.
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size);

// Reply parsers, each fed the bytes of one datagram.

/// A TCP/IP discovery reply (16 bytes, little-endian fields: byte 1 module address, bytes 2-3
/// TCP port, bytes 4-7 serial number, byte 12 model) from `senderAddress` (network byte
/// order) becomes a TCP/IP specifier. A reply too short to hold the fields up to the serial
/// number is refused; one that ends before the model gives model 0xFF.
bool aDiscovery_ParseTCPIPReply(const uint8_t* bytes, size_t length, uint32_t senderAddress,
                                linkSpec* spec);
/// A networked discovery reply is exactly one 128-byte specifier. It is taken only with a
/// networked type (4 to 7) and a port that fits 16 bits; the bytes that a networked
/// specifier does not use are cleared, so nothing from the network can name a local device.
bool aDiscovery_ParseNetworkedReply(const uint8_t* bytes, size_t length, linkSpec* spec);

// ---- the networked layer's discovery: what the searches and the link server share ------

/// The local probe: multicast group 224.0.0.7 on the loopback interface. A server holds the
/// request port 9850 + offset (offset 0 to 49) as a receiver, which no other socket can then
/// bind, and answers each request word (4 bytes, host order) with its 128-byte specifier sent
/// to the reply port 9950 + offset.
constexpr const char* aDISCOVERY_PROBE_GROUP = "224.0.0.7";
constexpr uint16_t aDISCOVERY_PROBE_REQUEST_PORT = 9850;  ///< first request port
constexpr uint16_t aDISCOVERY_PROBE_REPLY_PORT = 9950;    ///< first reply port
constexpr int aDISCOVERY_PROBE_OFFSETS = 50;              ///< port offsets 0 to 49
constexpr uint32_t aDISCOVERY_PROBE_REQUEST = 0xABCDDCBA; ///< the request word

/// The beacon: UDP port 8585. A search publishes the filter text (20 bytes, without a
/// terminating zero) and a server that hears it publishes its specifier, both every 100 ms;
/// beacon sockets wait 100 ms for a message.
constexpr uint16_t aDISCOVERY_BEACON_PORT = 8585;
constexpr const char DISCOVERY_BEACON_FILTER[] = "Tessarine2-Discovery"; ///< the filter text
/// Bytes of the filter text, without its zero.
constexpr size_t aDISCOVERY_BEACON_FILTER_LENGTH = sizeof DISCOVERY_BEACON_FILTER - 1;
constexpr int aDISCOVERY_BEACON_INTERVAL_MS = 100; ///< publishing interval
constexpr int aDISCOVERY_BEACON_WAIT_MS = 100;     ///< wait of one beacon receive

/// An endpoint of the local probe on the loopback interface: on port `basePort` + `offset`
/// (basePort: the request or the reply port), a receiver or a sender. Null as from
/// aMulticast_Create, with errno as the failing call left it (EADDRINUSE: the port is held).
aMulticast* aDiscovery_CreateProbeEndpoint(uint16_t basePort, int offset, bool sender);
/// True when a datagram is exactly the local probe's request word.
bool aDiscovery_IsProbeRequest(const uint8_t* bytes, size_t length);
