#pragma once
/// @file
/// The link server: shares one module's link (the device link) with other processes over
/// ZeroMQ. Clients talk to a ROUTER front end, the only socket that listens on a port. A
/// broker thread keeps each client's requests in a queue of its own (a few per client; more
/// are refused) and puts them on the device link one at a time, the clients taking turns; a
/// filter on the device link hands the module's reply back to the broker, which routes it to
/// the client that asked, and a request without a reply frees the module after 2 s. Streamed
/// values are fanned out to every client that enabled streaming, at the latest 10 ms after
/// they came; multi-packet UEI bytes writes are collected so that they reach the module back
/// to back; discovery probes are answered with the server's own link specifier.
///
/// Messages between client and server are frames of wire packets (address, length, data):
/// one packet per frame, or several back to back (a client's pooled batch, the server's
/// stream batches).

#include "link/aError.h"
#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aServerAuth.h"
#include "link/discover.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/// A link server; an opaque record. Threads: the functions below are called from one
/// controlling thread; the server runs its broker and discovery on threads of its own.
typedef struct aServer* aServerRef;

/// Registry types of networked client links (the served link's transport plus 4).
constexpr uint32_t aLINKTYPE_CLIENT = 4;        ///< a client link (the type base)
constexpr uint32_t aLINKTYPE_SERVED_USB = 5;    ///< a client of a served USB link
constexpr uint32_t aLINKTYPE_SERVED_TCPIP = 6;  ///< a client of a served TCP/IP link
constexpr uint32_t aLINKTYPE_SERVED_SERIAL = 7; ///< a client of a served serial link

// The discovery constants a server answers by (probe ports and group, beacon port and
// filter) are the searches' own, in link/discover.h.

/// Creates a server for an open device link of type USB, TCP/IP or serial, on the interface
/// (IPv4, network order; 0 or 127.0.0.1 for the loopback) or, local-only, on 127.0.0.1 alone.
/// Null for an unknown link, another link type, or when memory is short.
aServerRef aServer_Create(aLinkRef deviceLink, uint32_t networkInterface, bool localOnly);
/// Makes the sockets, binds the front end to a free port, starts the broker and discovery,
/// and takes the device link's incoming packets (replies and stream packets). aErrConnection
/// ("Could not find open port") when anything could not be made; the server is then left stopped.
aErr aServer_Start(aServerRef server);
/// Removes the streaming filter, stops every thread, closes the sockets, frees the server and
/// sets `*server` to null.
aErr aServer_Destroy(aServerRef* server);
/// The front end's port (0 before a successful start) and the interface it serves on.
uint16_t aServer_GetPort(aServerRef server);
/// The interface the server serves on (IPv4, network order); 0 for null.
uint32_t aServer_GetInterface(aServerRef server);
/// Module address and model, learnt through a client link after start; discovery is answered
/// only once the model is set.
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
/// The module's model, after which discovery is answered. aErrParam for null.
aErr aServer_SetModel(aServerRef server, uint8_t model);
/// Tells the broker to forget every client waiting for a reply; replies still on their way
/// for them are dropped rather than handed to later clients.
aErr aServer_FlushFIFO(aServerRef server);
/// The specifier the server publishes (type, serial number, module, model, host, port).
linkSpec aServer_GetSpec(aServerRef server);
/**
 * What the broker holds now: requests waiting for a reply, UEI bytes writes being collected,
 * clients receiving streamed values; and how many requests were refused so far because
 * their client had too many waiting. Null outputs are skipped.
 * @param server the server.
 * @param waiting receives the requests waiting for a reply, or null.
 * @param pools receives the UEI bytes writes being collected, or null.
 * @param streaming receives the clients receiving streamed values, or null.
 * @param refused receives the requests refused so far, or null.
 * @return aErrNone; aErrParam for a null server.
 */
aErr aServer_GetCounts(aServerRef server, size_t* waiting, size_t* pools, size_t* streaming,
                       size_t* refused = nullptr);
/**
 * How many client frames were refused whole so far: longer than aSERVER_MAX_FRAME, of more
 * than aSERVER_MAX_FRAME_PACKETS packets, or not whole packets.
 * @param server the server.
 * @param refusedFrames receives the count.
 * @return aErrNone; aErrParam for a null server or a null output.
 */
aErr aServer_GetRefusedFrames(aServerRef server, size_t* refusedFrames);
/**
 * Gives a server the keys it serves with beyond the loopback (a server that is not
 * local-only refuses to start without them; a local-only one ignores them). Copies the
 * names; the files are read at the start.
 * @param server a server not yet started.
 * @param keys the server's certificate and the folder of authorised clients' keys.
 * @return aErrNone; aErrParam for a null server or keys; aErrBusy once the server started.
 */
aErr aServer_SetKeys(aServerRef server, const aServerKeys* keys);
/// Attaches a started server to its device link's registry entry: the link then releases the
/// server when it is torn down, and the module can no longer be opened directly.
aErr aServer_Attach(aServerRef server);

/// Serves an open device link (USB, TCP/IP or serial) to other processes: starts a link
/// server on the interface (IPv4, network order; 0 for the loopback) or, local-only, on
/// 127.0.0.1 alone, then makes a client link to it, which is paired with the device link:
/// destroying the client link releases the device link and stops the server. Learns the
/// module's address and model through the client link. Returns the client link's id and sets
/// `*port` and `*interfaceOut` (either may be null); 0 on failure, with the device link left
/// as it was.
aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t interfaceIn,
                            uint32_t* interfaceOut, bool localOnly);
/**
 * aLink_CreateServer with keys: a server that is not local-only serves with CURVE security
 * and takes only clients whose public key is in `keys->authorizedFolder`; this process's
 * own client link (the one returned) reaches it in-process. Without keys (null) such a
 * server is refused: nothing is served without authentication beyond the loopback.
 * @param deviceLink,port,interfaceIn,interfaceOut,localOnly as for aLink_CreateServer.
 * @param keys the server's keys, or null (enough for a local-only server).
 * @param error where the reason of a failure goes (may be null): aErrNone on success;
 *   aErrConfiguration for a server beyond the loopback without keys; the results of
 *   aServerAuth_CheckServerKeys for keys that cannot be used; aErrBusy when another server
 *   of this process serves with another folder of authorised keys; aErrConnection when the
 *   server could not be started or configured.
 * @return the client link's id, 0 on failure (the device link then left as it was).
 */
aLinkRef aLink_CreateServerWithKeys(aLinkRef deviceLink, uint16_t* port, uint32_t interfaceIn,
                                    uint32_t* interfaceOut, bool localOnly, const aServerKeys* keys,
                                    aErr* error);
/// A client link to the link server at `address` (IPv4, network order) and `port`, started
/// without synchronisation. With a non-zero `reference` (an existing registered link id)
/// that link is shared instead: its use count grows and its id comes back.
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef reference);
/**
 * A client link to a link server that serves beyond the loopback, with CURVE security:
 * the client proves its key pair and checks the server's public key. A server that does
 * not hold the client's public key among its authorised ones never answers (the link runs,
 * but no packet comes back).
 * @param address the server's IPv4 address, network order.
 * @param port the server's port.
 * @param keys the client's certificate and the server's public certificate.
 * @param error where the reason of a failure goes (may be null): aErrNone on success; the
 *   results of aServerAuth_CheckClientKeys for keys that cannot be used; aErrConnection
 *   when the link could not be made.
 * @return the new client link's id, 0 on failure.
 */
aLinkRef aLink_CreateSecureClient(uint32_t address, uint16_t port, const aClientKeys* keys,
                                  aErr* error);

// ---- frame limits ------------------------------------------------------------------------

/** The longest frame that carries packets: a client link's pooled batch is at most 4096
 *  bytes, and so is a stream batch of the server (it goes out once it holds more than 4065
 *  bytes, and a packet is at most 30). Longer frames are refused whole. */
constexpr size_t aSERVER_MAX_FRAME = 4096;
/** The most packets one frame may carry. A legitimate batch holds at most a pooled UEI
 *  bytes write (128 chunks) and a few requests besides; a client's further requests would
 *  be refused by the broker anyway. */
constexpr size_t aSERVER_MAX_FRAME_PACKETS = 256;
/** The longest message part the front end (and a client's socket) takes in at all: longer
 *  ones end the sender's connection inside ZeroMQ before any memory is given to them.
 *  Frames between aSERVER_MAX_FRAME and this reach the broker, which counts and refuses
 *  them. */
constexpr size_t aSERVER_FRAME_HARD_LIMIT = 4 * aSERVER_MAX_FRAME;
/** Messages the front end queues per client before it stops reading from that client's
 *  connection: with aSERVER_FRAME_HARD_LIMIT, what one client can make the server hold. */
constexpr int aSERVER_FRONTEND_QUEUE = 64;

// ---- pure helpers (shared by the server, the client stream and the tests) --------------

/// Splits a frame of one or more wire packets. Every packet needs a non-zero address and a
/// length byte of at most 28 whose data lies inside the frame; the frame must end exactly
/// after its last packet. aErrNone with the packets appended to `packets`; aErrPacket for a
/// frame that breaks any rule, aErrSize for one longer than aSERVER_MAX_FRAME bytes or of
/// more than aSERVER_MAX_FRAME_PACKETS packets (nothing is appended then: the frame is
/// checked whole before anything is kept), aErrParam for null arguments.
aErr aServer_FrameToPackets(const uint8_t* frame, size_t size, std::vector<aPacket>* packets);

/// True when a client request forwarded to the module gets a reply frame back: not a route
/// command (0xAF), and not a full UEI bytes chunk with more chunks to follow. The broker
/// waits for a reply to exactly these.
bool aServer_RequestGetsReply(const aPacket* packet);

/// True when `reply` (a packet from the module) can answer `request`: an address query is
/// answered by an empty packet, any other request by a packet from the same address whose
/// command byte matches when the request had one.
bool aServer_IsReplyTo(const aPacket* request, const aPacket* reply);

/// A stream-enable request (data length 7, command 93, option byte 0x81).
bool aServer_IsStreamEnable(const aPacket* packet);
