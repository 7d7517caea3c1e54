#pragma once
// The link server: shares one module's link (the device link) with other processes over
// ZeroMQ. Clients talk to a ROUTER front end; a broker thread hands their requests, one at a
// time, to a sync-commands worker that puts them on the device link and awaits the module's
// replies, and routes each reply back to the client that asked. Streamed values are fanned
// out to every client that enabled streaming, multi-packet UEI bytes writes are collected so
// that they reach the module back to back, and discovery probes are answered with the
// server's own link specifier.
//
// Messages between client and server are frames of wire packets (address, length, data):
// one packet per frame, or several back to back (a client's pooled batch, the server's
// stream batches).

#include "link/aError.h"
#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/discover.h"

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct aServer* aServerRef;

// Registry types of networked client links (the served link's transport plus 4).
constexpr uint32_t aLINKTYPE_CLIENT = 4;
constexpr uint32_t aLINKTYPE_SERVED_USB = 5;
constexpr uint32_t aLINKTYPE_SERVED_TCPIP = 6;
constexpr uint32_t aLINKTYPE_SERVED_SERIAL = 7;

// Commands on the server's internal sync pair (worker to broker), three bytes each.
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;   // no reply: release the waiting client
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1; // bytes 1-2: count of reply frames, MSB first

// The discovery constants a server answers by (probe ports and group, beacon port and
// filter) are the searches' own, in link/discover.h.

// Creates a server for an open device link of type USB, TCP/IP or serial, on the interface
// (IPv4, network order; 0 or 127.0.0.1 for the loopback) or, local-only, on 127.0.0.1 alone.
// Null for an unknown link, another link type, or when memory is short.
aServerRef aServer_Create(aLinkRef deviceLink, uint32_t networkInterface, bool localOnly);
// Makes the sockets, binds the front end to a free port, starts the broker, the worker and
// discovery, and takes the device link's incoming stream packets. aErrConnection ("Could not
// find open port") when anything could not be made; the server is then left stopped.
aErr aServer_Start(aServerRef server);
// Removes the streaming filter, stops every thread, closes the sockets, frees the server and
// sets `*server` to null.
aErr aServer_Destroy(aServerRef* server);
// The front end's port (0 before a successful start) and the interface it serves on.
uint16_t aServer_GetPort(aServerRef server);
uint32_t aServer_GetInterface(aServerRef server);
// Module address and model, learnt through a client link after start; discovery is answered
// only once the model is set.
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
aErr aServer_SetModel(aServerRef server, uint8_t model);
// Tells the broker to forget every client waiting for a reply; replies still on their way
// for them are dropped rather than handed to later clients.
aErr aServer_FlushFIFO(aServerRef server);
// The specifier the server publishes (type, serial number, module, model, host, port).
linkSpec aServer_GetSpec(aServerRef server);
// What the broker holds now: clients waiting for a reply, UEI bytes writes being collected,
// clients receiving streamed values. Null outputs are skipped.
aErr aServer_GetCounts(aServerRef server, size_t* waiting, size_t* pools, size_t* streaming);
// Attaches a started server to its device link's registry entry: the link then releases the
// server when it is torn down, and the module can no longer be opened directly.
aErr aServer_Attach(aServerRef server);

// ---- pure helpers (shared by the server, the client stream and the tests) --------------

// Splits a frame of one or more wire packets. Every packet needs a non-zero address and a
// length byte of at most 28 whose data lies inside the frame; the frame must end exactly
// after its last packet. aErrNone with the packets appended to `packets`; aErrPacket for a
// frame that breaks any rule (nothing is appended), aErrParam for null arguments.
aErr aServer_FrameToPackets(const uint8_t* frame, size_t size, std::vector<aPacket>* packets);

// True when a client request forwarded to the module gets a reply frame back: not a route
// command (0xAF), and not a full UEI bytes chunk with more chunks to follow. The broker and
// the worker both decide by this, so their counts of replies always agree.
bool aServer_RequestGetsReply(const aPacket* packet);

// True when `reply` (a packet from the module) can answer `request`: an address query is
// answered by an empty packet, any other request by a packet from the same address whose
// command byte matches when the request had one.
bool aServer_IsReplyTo(const aPacket* request, const aPacket* reply);

// A stream-enable request (data length 7, command 93, option byte 0x81).
bool aServer_IsStreamEnable(const aPacket* packet);
