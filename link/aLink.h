#pragma once
/// @file
/// The link engine: one live connection to one module over one byte stream, with an
/// incoming and an outgoing packet queue and two threads (the in-pipe reads and assembles
/// packets, answers heartbeats, offers packets to a user filter, queues the rest and
/// resynchronises the stream; the out-pipe writes queued packets).
///
/// Links are known by a link id (counting from 1, never reused; 0 is no link). Creating a
/// link for a module that already has one shares it: the use count goes up and the same id
/// comes back; each destroy drops one use and the last one tears the link down. Every call
/// is safe against a concurrent destroy of the same link: the call sees either the link or
/// no link, never a freed one.
///
/// A link outlives trouble on its stream. A read error (a TCP module that closed or reset its
/// connection: the stream connects again by itself, paced) drops any half-read packet and
/// leads to a resynchronisation, after which the route command goes out again; the answers
/// to the synchronisation's address queries never reach the caller. An incoming queue that
/// nobody empties drops its oldest packets, so replies still get through after a flood.

#include "link/aError.h"
#include "link/aPacket.h"
#include "link/aStream.h"
#include "link/aUEI.h" // cmdHEARTBEAT
#include "link/discover.h"
#include "link/packetfifo.h"
#include "link/tsusb_driver.h"

#include <cstddef>
#include <cstdint>

typedef uint32_t aLinkRef; ///< link id; 0 names no link

/** The state of a link (aLink_GetStatus()). */
enum aLinkStatus : uint32_t {
  aLINK_STOPPED = 0,    ///< initialised with a stream, threads not running
  aLINK_STARTING = 1,   ///< threads starting
  aLINK_RUNNING = 2,    ///< packets flow; the only state in which awaits wait
  aLINK_STOPPING = 3,   ///< threads stopping
  aLINK_SYNCING = 4,    ///< synchronising the byte stream
  aLINK_NOSTREAM = 5,   ///< no stream; also the status of a link id that does not exist
  aLINK_READERROR = 6,  ///< the stream reported a read error
  aLINK_QUEUEERROR = 8, ///< an incoming packet could not be queued
};

// Connection types of the registry (the link specifier's transport types).
constexpr uint32_t aLINKTYPE_NONE = LINKTYPE_NONE;     ///< a caller's stream, under no module
constexpr uint32_t aLINKTYPE_USB = LINKTYPE_USB;       ///< a module on USB
constexpr uint32_t aLINKTYPE_TCPIP = LINKTYPE_TCPIP;   ///< a module on TCP/IP
constexpr uint32_t aLINKTYPE_SERIAL = LINKTYPE_SERIAL; ///< a module on a serial port

/// Offered every incoming packet on the in-pipe thread, before it is queued; returns true
/// when it takes the packet (it is then not queued). Runs with the filter lock held: it must
/// be quick and must not install or remove a filter.
typedef bool (*aLinkUserFilter)(const aPacket* packet, void* reference);

// Creation: each returns the link id, or 0 on failure. Any thread may create links; a
// second create for the same module shares the link (one more use).

/**
 * A link to the module on USB with that serial number, synchronised with the module before
 * it is handed out.
 * @param serialNumber the module's serial number.
 * @return the link id, or 0 when no such module can be opened.
 */
aLinkRef aLink_CreateUSB(uint32_t serialNumber);
/**
 * The same for the module plugged in at `location` only; a reset of the link opens the
 * module at that place again, never another one. USB link specifiers carry this location
 * (bus and hub port path, linkSpec::t).
 * @param serialNumber the module's serial number.
 * @param location the bus and port path; null or bus 0: wherever it is.
 * @return the link id, or 0.
 */
aLinkRef aLink_CreateUSBAt(uint32_t serialNumber, const tsusb_location* location);
/**
 * A link to a module on TCP/IP. The connection is made again by itself, paced, when the
 * module closes or resets it.
 * @param serialNumber the module's serial number (the registry key).
 * @param address IPv4 address, network byte order.
 * @param port TCP port, host order.
 * @return the link id, or 0.
 */
aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port);
/**
 * A link over a serial port with COBS framing (8 data bits, no parity, one stop bit).
 * @param serialNumber the module's serial number (the registry key).
 * @param device the port's device path.
 * @param baudRate 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400.
 * @return the link id, or 0 (also for any other speed).
 */
aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* device, uint32_t baudRate);
// Serving a link to other processes and client links to a served one: link/aServer_ZeroMQ.h.
/**
 * A link over a caller-made stream, not registered under any module.
 * @param stream the stream; the link owns it from this call on, also when the call fails.
 * @return the link id, or 0.
 */
aLinkRef aLink_Create(aStreamRef stream);

// The steps the create calls use.
/// (Re)initialises the link with `stream` (may be null: status 5). Returns the id, or 0 when
/// the id names no link. The link owns the stream.
aLinkRef aLink_Init(aLinkRef id, aStreamRef stream);
/// Starts both threads and queues the route command 1. Starting a running link succeeds.
/// aErrResource when a thread cannot start, aErrIndexRange when the link does not run within
/// 2 s, aErrParam for an unknown id, aErrNotReady without a stream.
aErr aLink_Start(aLinkRef id);
/// Queues the route command 0, stops both threads after they have written what was queued
/// (bounded: a dead peer cannot hold the stop up; a flush that gives up says how many
/// packets it dropped under the link debugging switch) and leaves the link in status 0.
/// Not from a user filter.
aErr aLink_Stop(aLinkRef id);
/// Resynchronises the byte stream with the module (up to 2 s), then empties both queues.
/// aErrNotReady on time-out or when the link is not running; aErrParam for an unknown id.
aErr aLink_Sync(aLinkRef id);
/// Drops one use; the last one tears the link down (stops it and frees its stream, queues
/// and log). Sets `*id` to 0 in every case. Not from a user filter.
aErr aLink_Destroy(aLinkRef* id);
/// Stops the link, makes its stream again from what the registry knows (USB serial number,
/// TCP/IP address and port, serial port and speed) and starts it with fresh queues; the user
/// filter and the packet log are dropped. aErrParam, with the link untouched, for a link without
/// such an identity. When the stream cannot be made again, the link is left stopped (status 0, with
/// fresh queues and no stream) and the error of the last attempt is the result.
aErr aLink_Reset(aLinkRef id);
/// Queues a route command (0xAF) with one data byte.
aErr aLink_ForceRoute(aLinkRef id, uint8_t value);

// Traffic. Any thread may put and take packets; the queues lock themselves. Packets returned
// belong to the caller (aPacket_Destroy); packets put are copied.

/**
 * Sends a packet. A put either hands the packet on or fails.
 * @param id the link.
 * @param packet the packet; copied.
 * @return aErrNone when it was written or queued (a queued packet whose write fails is
 *         written again once the link runs again); otherwise the error of the write or
 *         aErrOverrun from a full outgoing queue, and the packet was not sent; aErrParam for
 *         an unknown id or an invalid packet.
 */
aErr aLink_PutPacket(aLinkRef id, const aPacket* packet);
/**
 * Takes the oldest incoming packet without waiting.
 * @param id the link.
 * @return the packet, or null when none is queued or the id names no link.
 */
aPacket* aLink_GetPacket(aLinkRef id);
/**
 * Takes the oldest incoming packet, waiting up to `timeout_ms` while the link runs.
 * @param id the link.
 * @param timeout_ms the longest wait in milliseconds.
 * @return the packet, or null on time-out or when the link stops running.
 */
aPacket* aLink_AwaitPacket(aLinkRef id, unsigned long timeout_ms);
/**
 * Takes the oldest incoming packet the filter accepts, without waiting; the others stay.
 * @param id the link.
 * @param filter accepts the packet wanted; runs with the queue locked.
 * @param reference handed to the filter.
 * @return the packet, or null.
 */
aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, const void* reference);
/**
 * The first incoming packet the filter accepts, waiting at most `timeout_ms` and only while
 * the link is running (status 2): it returns null as soon as the link leaves that state.
 * @param id the link.
 * @param filter accepts the packet wanted; runs with the queue locked.
 * @param reference handed to the filter.
 * @param timeout_ms the longest wait in milliseconds.
 * @return the packet, or null.
 */
aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, const void* reference,
                          unsigned long timeout_ms);
/**
 * Removes every queued incoming packet the filter accepts.
 * @param id the link.
 * @param filter accepts the packets to drop.
 * @param reference handed to the filter.
 * @return how many were removed; 0 for an unknown id.
 */
size_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, const void* reference);
/// Sets the user filter, or removes it with a null filter. aErrParam for an unknown id. Not
/// from the filter itself.
aErr aLink_InstallUserPacketFilter(aLinkRef id, aLinkUserFilter filter, void* reference);
/// Switches batch writing of queued packets. aErrParam for an unknown id.
aErr aLink_EnablePooledPackets(aLinkRef id, bool enable);
/// The status (aLinkStatus); aLINK_NOSTREAM for a link id that does not exist.
uint32_t aLink_GetStatus(aLinkRef id);

// Packet log of a link (records of aPacketDebug.h). All give aErrParam for an unknown id.
/// Sets the ring size before the log exists: aErrParam above 64 MiB, aErrBusy once the log
/// exists; a size of 0 or below means the default.
aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int size);
/// Creates the log on first use and enables it; aErrResource when it cannot be made.
aErr aLink_PacketDebug_Enable(aLinkRef id);
/// Disables it; aErrNotReady when there is no log.
aErr aLink_PacketDebug_Disable(aLinkRef id);
/// Adds a record (the oldest records make room for it). aErrNotReady when there is no log;
/// aErrOverrun for a record that can never fit.
aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t type, uint8_t length, const uint8_t* bytes);
/// Takes the oldest record (`*length`: buffer size in, record length out). aErrNotReady when
/// there is no log; aErrNotFound when it is empty; aErrOverrun, the record kept, when the
/// buffer is too small.
aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* type, uint8_t* length, uint8_t* buffer);
