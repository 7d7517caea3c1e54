#include "link/aServer_ZeroMQ.h"

#include "link/aDebugging.h"
#include "link/aLinkManagerInternal.h"
#include "link/aUEI.h"
#include "link/aMulticast.h"
#include "link/aZeroMQHandles.h"
#include "link/zBeaconInterface.h"
#include "link/unix_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int sPOLL_MS = 1000; // broker, worker and discovery wake at least this often
constexpr unsigned long sREPLY_WAIT_MS = 2000; // per reply packet from the module
constexpr int sPOOL_TTL_MESSAGES = 2000;       // front-end messages a bytes-write pool survives
constexpr auto sPOOL_TTL_TIME = std::chrono::seconds(5); // ... and time without a new chunk
constexpr size_t sSTREAM_BATCH_LIMIT = 4065; // a stream batch goes out once it holds more
constexpr auto sBEACON_PUBLISH_TIME = std::chrono::milliseconds(2000);
constexpr auto sBEACON_LOCAL_SILENCE = std::chrono::milliseconds(2000);
constexpr uint8_t sCMD_STREAM = 93;
constexpr uint8_t sOPTION_STREAM_ENABLE = 0x81;

std::string sDotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
  return text;
}

uint32_t sLoopback() {
  return htonl(INADDR_LOOPBACK);
}

std::string sFrameText(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

void sWireForm(const aPacket& packet, uint8_t* wire, size_t* size) {
  wire[0] = packet.address;
  wire[1] = packet.dataSize;
  std::memcpy(wire + 2, packet.data, packet.dataSize);
  *size = 2u + packet.dataSize;
}

} // namespace

// ---- the server record ------------------------------------------------------------------

struct aServer {
  // Fixed at creation.
  aLinkRef deviceLink = 0;
  uint32_t type = 0;   // linkType published: 5 USB, 6 TCP/IP, 7 serial
  uint32_t serial = 0; // the device link's serial number
  bool localOnly = true;
  uint32_t networkInterface = 0; // network order

  // Written by the caller's thread, read by the broker and the discovery worker.
  std::atomic<uint32_t> moduleAddress{0};
  std::atomic<uint32_t> model{0};
  std::atomic<bool> modelSet{false};
  std::atomic<uint32_t> hostAddress{0}; // network order
  std::atomic<uint16_t> port{0};

  // Sockets. Made by aServer_Start on the caller's thread; from then on each has one user:
  // frontend, streamIn, syncBroker and beacon the broker; syncWorker the worker; streamOut
  // the streaming filter (the device link's in-pipe thread); the probe sockets the
  // discovery worker. aServer_Destroy closes them after those threads have ended.
  aZsockPtr frontend;
  aZsockPtr streamIn, streamOut;
  aZsockPtr syncBroker, syncWorker;
  aZactorPtr beacon;
  aMulticastPtr probeReceiver; // local probe requests, on the request port + offset
  aMulticastPtr probeSender;   // answers, to the reply port + offset

  // Actor handles: started and ended by aServer_Start and aServer_Destroy; actorLock guards
  // messages to their pipes from callers' threads (aServer_FlushFIFO).
  std::mutex actorLock;
  aZactorPtr broker, worker, discovery;
  bool started = false;
  bool filterInstalled = false;
  std::atomic<bool> attached{false}; // released by the device link's teardown

  // What the broker holds, published after each of its steps (for diagnostics and tests).
  std::atomic<size_t> waitingCount{0}, poolCount{0}, streamingCount{0};

  // The streaming filter's batch of stream packets (the device link's in-pipe thread only).
  std::vector<uint8_t> streamBatch;
};

linkSpec aServer_GetSpec(aServerRef server) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  if (!server) return spec;
  spec.type = server->type;
  spec.serial_num = server->serial;
  spec.module = server->moduleAddress.load();
  spec.model = server->model.load();
  spec.t.ip.ip_address = server->localOnly ? sLoopback() : server->hostAddress.load();
  spec.t.ip.ip_port = server->port.load();
  return spec;
}

// ---- pure helpers ------------------------------------------------------------------------

aErr aServer_FrameToPackets(const uint8_t* frame, size_t size, std::vector<aPacket>* packets) {
  if (!packets || (!frame && size)) return aErrParam;
  if (size == 0) return aErrPacket;
  std::vector<aPacket> found;
  size_t at = 0;
  while (at < size) {
    if (size - at < 2) return aErrPacket;
    const uint8_t address = frame[at];
    const uint8_t length = frame[at + 1];
    if (address == 0 || length > aPACKET_MAX_DATA || length > size - at - 2) return aErrPacket;
    aPacket packet;
    std::memset(&packet, 0, sizeof packet);
    packet.check = aPACKET_CHECK;
    packet.assembled = static_cast<uint8_t>(length + 2);
    packet.address = address;
    packet.dataSize = length;
    std::memcpy(packet.data, frame + at + 2, length);
    found.push_back(packet);
    at += 2u + length;
  }
  packets->insert(packets->end(), found.begin(), found.end());
  return aErrNone;
}

bool aServer_RequestGetsReply(const aPacket* packet) {
  if (!packet || packet->address == cmdFORCEROUTE) return false;
  return !(aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet));
}

bool aServer_IsReplyTo(const aPacket* request, const aPacket* reply) {
  if (!request || !reply) return false;
  if (request->address == aPACKET_ADDRESS_QUERY) return reply->address != 0 && reply->dataSize == 0;
  if (reply->address != request->address) return false;
  if (request->dataSize == 0) return true;
  return reply->dataSize > 0 && reply->data[0] == request->data[0];
}

bool aServer_IsStreamEnable(const aPacket* packet) {
  return packet && packet->dataSize == 7 && packet->data[0] == sCMD_STREAM &&
         packet->data[1] == sOPTION_STREAM_ENABLE;
}

namespace {

// ---- the broker -------------------------------------------------------------------------

struct Waiting {
  uint32_t ticket;
  std::string identity;
};

// A UEI bytes write collected from one client until its last chunk has come.
struct Pool {
  std::string identity;
  std::vector<aPacket> packets;
  uint8_t lastSequence = 0;
  int ttl = sPOOL_TTL_MESSAGES;
  Clock::time_point touched;
};

// The broker's own state; no other thread sees it.
struct Broker {
  aServer* server = nullptr;
  uint32_t nextTicket = 0;
  std::deque<Waiting> waiting;        // clients whose request awaits its reply, oldest first
  std::vector<std::string> streaming; // clients that enabled streaming
  std::vector<Pool> pools;
  bool publishing = false;
  Clock::time_point publishStart;
  Clock::time_point ignoreBeaconsUntil;

  uint32_t newTicket() {
    if (++nextTicket == 0) ++nextTicket; // 0 marks a packet that gets no reply
    return nextTicket;
  }

  // Everything kept for a client that can no longer be reached.
  void forget(const std::string& identity) {
    streaming.erase(std::remove(streaming.begin(), streaming.end(), identity), streaming.end());
    pools.erase(std::remove_if(pools.begin(), pools.end(),
                               [&](const Pool& pool) { return pool.identity == identity; }),
                pools.end());
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const Waiting& entry) { return entry.identity == identity; }),
                  waiting.end());
  }

  // Sends one frame to a client; a client the front end no longer knows is forgotten.
  void toClient(const std::string& identity, const uint8_t* frame, size_t size) {
    const int err = aZeroMQ_SendParts(server->frontend.get(),
                                      {{identity.data(), identity.size()}, {frame, size}});
    if (err == 0) return;
    aDebugging_Print(aDEBUG_SERVER, "Frame to client dropped: %s\n", zmq_strerror(err));
    if (err == EHOSTUNREACH) forget(identity);
  }

  // Hands a request to the worker. One the worker cannot take (its queue is full) is
  // dropped, and its client stops waiting for it.
  void toWorker(uint32_t ticket, const aPacket& packet) {
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t size = 0;
    sWireForm(packet, wire, &size);
    if (aZeroMQ_SendParts(server->syncBroker.get(), {{&ticket, sizeof ticket}, {wire, size}}) == 0)
      return;
    aDebugging_Print(aDEBUG_SERVER, "Request to worker dropped\n");
    if (ticket)
      waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                   [&](const Waiting& entry) { return entry.ticket == ticket; }),
                    waiting.end());
  }

  void agePools() {
    const auto now = Clock::now();
    pools.erase(
        std::remove_if(pools.begin(), pools.end(),
                       [&](Pool& pool) {
                         const bool stale = --pool.ttl <= 0 || now - pool.touched > sPOOL_TTL_TIME;
                         if (stale)
                           aDebugging_Print(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
                         return stale;
                       }),
        pools.end());
  }

  // Collects UEI bytes writes; true when the packet was taken.
  bool pool(const std::string& identity, const aPacket& packet) {
    if (!aUEI_isUEIPayload(&packet) || packet.dataSize < 4) return false;
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    const bool more = aUEI_getBytesContinue(&packet);
    auto it = std::find_if(pools.begin(), pools.end(),
                           [&](const Pool& pool) { return pool.identity == identity; });
    if (it == pools.end()) {
      if (packet.dataSize != aPACKET_MAX_DATA || sequence != 0 || !more) return false;
      Pool fresh;
      fresh.identity = identity;
      fresh.packets.push_back(packet);
      fresh.touched = Clock::now();
      pools.push_back(std::move(fresh));
      return true;
    }
    // Only chunks of the same value (command, option, specifier) belong to the write.
    if (std::memcmp(packet.data, it->packets.front().data, 3) != 0) return false;
    if (sequence != ((it->lastSequence + 1) & 0x7F)) {
      aDebugging_Print(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
      return true;
    }
    it->packets.push_back(packet);
    it->touched = Clock::now();
    if (aUEI_getBytesFullPacket(&packet) && more) {
      it->lastSequence = sequence;
      return true;
    }
    // The last chunk: the whole write goes to the module back to back.
    const uint32_t ticket = newTicket();
    waiting.push_back({ticket, identity});
    for (const aPacket& chunk : it->packets)
      toWorker(aServer_RequestGetsReply(&chunk) ? ticket : 0, chunk);
    pools.erase(it);
    return true;
  }

  void clientPacket(const std::string& identity, const aPacket& packet) {
    agePools();
    if (aServer_IsStreamEnable(&packet) &&
        std::find(streaming.begin(), streaming.end(), identity) == streaming.end())
      streaming.push_back(identity);
    if (pool(identity, packet)) return;
    if (packet.address == cmdFORCEROUTE && packet.dataSize == 1) {
      aDebugging_Print(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
      return;
    }
    uint32_t ticket = 0;
    if (aServer_RequestGetsReply(&packet)) {
      ticket = newTicket();
      waiting.push_back({ticket, identity});
    }
    toWorker(ticket, packet);
  }

  void frontendMessage() {
    aZmsgPtr message(zmsg_recv(server->frontend.get()));
    if (!message) return;
    if (zmsg_size(message.get()) != 2) {
      aDebugging_Print(aDEBUG_SERVER, "Bad client message: %zu frames\n", zmsg_size(message.get()));
      return;
    }
    aZframePtr identityFrame(zmsg_pop(message.get()));
    aZframePtr frame(zmsg_pop(message.get()));
    const std::string identity = sFrameText(identityFrame.get());
    std::vector<aPacket> packets;
    if (aServer_FrameToPackets(zframe_data(frame.get()), zframe_size(frame.get()), &packets) !=
        aErrNone) {
      aDebugging_Print(aDEBUG_SERVER, "Bad content packet: dSize: %d\n",
                       static_cast<int>(zframe_size(frame.get())));
      return;
    }
    for (const aPacket& packet : packets)
      clientPacket(identity, packet);
  }

  // A worker answer: ticket, command, then the reply frames.
  void workerMessage() {
    aZmsgPtr message(zmsg_recv(server->syncBroker.get()));
    if (!message || zmsg_size(message.get()) < 2) return;
    aZframePtr ticketFrame(zmsg_pop(message.get()));
    aZframePtr command(zmsg_pop(message.get()));
    if (zframe_size(ticketFrame.get()) != sizeof(uint32_t) || zframe_size(command.get()) != 3)
      return;
    uint32_t ticket = 0;
    std::memcpy(&ticket, zframe_data(ticketFrame.get()), sizeof ticket);
    auto it = std::find_if(waiting.begin(), waiting.end(),
                           [&](const Waiting& entry) { return entry.ticket == ticket; });
    if (it == waiting.end()) {
      // Flushed, or the client is gone: the reply is nobody's.
      aDebugging_Print(aDEBUG_SERVER, "Reply for a client no longer waiting, dropped\n");
      return;
    }
    const std::string identity = it->identity;
    waiting.erase(it);
    const uint8_t* bytes = zframe_data(command.get());
    if (bytes[0] != SERVER_CMD_INCOMING_PACKETS) return; // dropped: the client just stops waiting
    size_t expected = (static_cast<size_t>(bytes[1]) << 8) | bytes[2];
    if (expected != zmsg_size(message.get()))
      aDebugging_Print(aDEBUG_SERVER, "Reply count %zu, frames %zu\n", expected,
                       zmsg_size(message.get()));
    while (zmsg_size(message.get()) > 0) {
      aZframePtr frame(zmsg_pop(message.get()));
      if (expected == 0) {
        aDebugging_Print(aDEBUG_SERVER, "Error, sending more packets then expected\n");
        break;
      }
      --expected;
      toClient(identity, zframe_data(frame.get()), zframe_size(frame.get()));
    }
  }

  void streamMessage() {
    aZframePtr batch(zframe_recv(server->streamIn.get()));
    if (!batch) return;
    const std::vector<std::string> targets = streaming; // toClient may forget a client
    for (const std::string& identity : targets)
      toClient(identity, zframe_data(batch.get()), zframe_size(batch.get()));
  }

  void beaconMessage() {
    aZmsgPtr message(zmsg_recv(server->beacon.get()));
    if (!message || zmsg_size(message.get()) < 2) return;
    aZstrPtr sender(zmsg_popstr(message.get()));
    aZframePtr payload(zmsg_pop(message.get()));
    if (zframe_size(payload.get()) != aDISCOVERY_BEACON_FILTER_LENGTH ||
        std::memcmp(zframe_data(payload.get()), DISCOVERY_BEACON_FILTER,
                    aDISCOVERY_BEACON_FILTER_LENGTH) != 0)
      return;
    const auto now = Clock::now();
    if (now < ignoreBeaconsUntil) return;
    in_addr from{};
    inet_pton(AF_INET, sender ? sender.get() : "", &from);
    if (server->localOnly && from.s_addr != server->hostAddress.load()) {
      aDebugging_Print(aDEBUG_SERVER, "Heard outside beacon, ignoring because we are local\n");
      ignoreBeaconsUntil = now + sBEACON_LOCAL_SILENCE;
      return;
    }
    if (!server->modelSet) {
      aDebugging_Print(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
      return;
    }
    if (publishing) return;
    const linkSpec spec = aServer_GetSpec(server);
    zsock_send(server->beacon.get(), "sbi", "PUBLISH", &spec, sizeof spec,
               aDISCOVERY_BEACON_INTERVAL_MS);
    publishing = true;
    publishStart = now;
  }

  void beaconTick() {
    if (!publishing || Clock::now() - publishStart < sBEACON_PUBLISH_TIME) return;
    aDebugging_Print(aDEBUG_SERVER, "SILENCE\n");
    zstr_sendx(server->beacon.get(), "SILENCE", NULL);
    publishing = false;
  }
};

void sBrokerActor(zsock_t* pipe, void* argument) {
  Broker broker;
  broker.server = static_cast<aServer*>(argument);
  aServer* server = broker.server;
  zsock_signal(pipe, 0);
  zmq_pollitem_t items[5] = {
      {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(server->frontend.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(server->syncBroker.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(server->streamIn.get()), 0, ZMQ_POLLIN, 0},
      {server->beacon ? zsock_resolve(server->beacon.get()) : nullptr, 0, ZMQ_POLLIN, 0},
  };
  const int count = server->beacon ? 5 : 4;
  for (;;) {
    int timeout = sPOLL_MS;
    if (broker.publishing) timeout = aDISCOVERY_BEACON_INTERVAL_MS;
    if (zmq_poll(items, count, timeout) < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) {
      aZmsgPtr message(zmsg_recv(pipe));
      if (!message) break;
      if (zmsg_signal(message.get()) == 5) {
        broker.waiting.clear();
      } else {
        break; // $TERM or anything else ends the broker
      }
    }
    if (items[1].revents & ZMQ_POLLIN) broker.frontendMessage();
    if (items[2].revents & ZMQ_POLLIN) broker.workerMessage();
    if (items[3].revents & ZMQ_POLLIN) broker.streamMessage();
    if (count == 5 && (items[4].revents & ZMQ_POLLIN)) broker.beaconMessage();
    if (count == 5) broker.beaconTick();
    // Pools of clients that went quiet age by time as well as by traffic.
    const auto now = Clock::now();
    broker.pools.erase(
        std::remove_if(broker.pools.begin(), broker.pools.end(),
                       [&](const Pool& pool) { return now - pool.touched > sPOOL_TTL_TIME; }),
        broker.pools.end());
    server->waitingCount = broker.waiting.size();
    server->poolCount = broker.pools.size();
    server->streamingCount = broker.streaming.size();
  }
}

// ---- the sync-commands worker ----------------------------------------------------------

bool sReplyFilter(const aPacket* packet, const void* reference) {
  return aServer_IsReplyTo(static_cast<const aPacket*>(reference), packet);
}

bool sAnyPacket(const aPacket*, const void*) {
  return true;
}

void sWorkerAnswer(aServer* server, uint32_t ticket, uint8_t command,
                   const std::vector<aPacket*>& replies) {
  aZmsgPtr message(zmsg_new());
  zmsg_addmem(message.get(), &ticket, sizeof ticket);
  const uint8_t head[3] = {command, static_cast<uint8_t>(replies.size() >> 8),
                           static_cast<uint8_t>(replies.size())};
  zmsg_addmem(message.get(), head, sizeof head);
  for (const aPacket* reply : replies) {
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t size = 0;
    sWireForm(*reply, wire, &size);
    zmsg_addmem(message.get(), wire, size);
  }
  zmsg_t* raw = message.release();
  if (zmsg_send(&raw, server->syncWorker.get()) != 0) {
    zmsg_destroy(&raw);
    aDebugging_Print(aDEBUG_SERVER, "Answer to broker dropped\n");
  }
}

void sWorkerRequest(aServer* server) {
  aZmsgPtr message(zmsg_recv(server->syncWorker.get()));
  if (!message || zmsg_size(message.get()) != 2) return;
  aZframePtr ticketFrame(zmsg_pop(message.get()));
  aZframePtr frame(zmsg_pop(message.get()));
  std::vector<aPacket> packets;
  uint32_t ticket = 0;
  if (zframe_size(ticketFrame.get()) != sizeof ticket ||
      aServer_FrameToPackets(zframe_data(frame.get()), zframe_size(frame.get()), &packets) !=
          aErrNone ||
      packets.size() != 1)
    return;
  std::memcpy(&ticket, zframe_data(ticketFrame.get()), sizeof ticket);
  const aPacket& request = packets.front();
  // The broker waits for a reply exactly when the ticket is set; the shared test decides both.
  const bool wantReply = ticket != 0;

  // Anything still queued is a reply that came too late for an earlier request: it belongs
  // to nobody now and must not be taken for this request's reply.
  const size_t stale = aLink_DrainPackets(server->deviceLink, sAnyPacket, nullptr);
  if (stale) aDebugging_Print(aDEBUG_SERVER, "Dropped %zu late packets\n", stale);

  if (aLink_PutPacket(server->deviceLink, &request) != aErrNone) {
    if (wantReply) sWorkerAnswer(server, ticket, SERVER_CMD_DROPPED_PACKET, {});
    return;
  }
  if (!wantReply) return;
  std::vector<aPacket*> replies;
  for (;;) {
    aPacket* reply = aLink_AwaitFirst(server->deviceLink, sReplyFilter, &request, sREPLY_WAIT_MS);
    if (!reply) break;
    replies.push_back(reply);
    if (!(aUEI_isUEIPayload(reply) && aUEI_getBytesFullPacket(reply) &&
          aUEI_getBytesContinue(reply)))
      break;
    if (replies.size() >= 0xFFFF) break;
  }
  sWorkerAnswer(server, ticket,
                replies.empty() ? SERVER_CMD_DROPPED_PACKET : SERVER_CMD_INCOMING_PACKETS, replies);
  for (aPacket*& reply : replies)
    aPacket_Destroy(&reply);
}

void sWorkerActor(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zsock_signal(pipe, 0);
  zmq_pollitem_t items[2] = {
      {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(server->syncWorker.get()), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    if (zmq_poll(items, 2, sPOLL_MS) < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) break; // any message on the pipe ends the worker
    if (items[1].revents & ZMQ_POLLIN) sWorkerRequest(server);
  }
}

// ---- the multicast discovery worker ----------------------------------------------------

void sDiscoveryActor(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zsock_signal(pipe, 0);
  zmq_pollitem_t stop = {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0};
  for (;;) {
    // Any message on the pipe ends the worker; it is looked for at least once a second,
    // as a receive waits up to 1 s.
    if (zmq_poll(&stop, 1, 0) != 0) break;
    uint8_t request[64];
    const int got = aMulticast_Receive(server->probeReceiver.get(), request, sizeof request);
    if (got < 0 || !aDiscovery_IsProbeRequest(request, static_cast<size_t>(got))) continue;
    if (!server->modelSet) {
      aDebugging_Print(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
      continue;
    }
    const linkSpec spec = aServer_GetSpec(server);
    if (aMulticast_Send(server->probeSender.get(), &spec, sizeof spec) !=
        static_cast<int>(sizeof spec))
      aDebugging_Print(aDEBUG_SERVER, "Probe answer not sent\n");
  }
}

// ---- the streaming filter -------------------------------------------------------------

void sFlushStream(aServer* server) {
  if (server->streamBatch.empty()) return;
  if (aZeroMQ_SendParts(server->streamOut.get(),
                        {{server->streamBatch.data(), server->streamBatch.size()}}) != 0)
    aDebugging_Print(aDEBUG_SERVER, "Stream batch dropped\n");
  server->streamBatch.clear();
}

bool sStreamingFilter(const aPacket* packet, void* reference) {
  aServer* server = static_cast<aServer*>(reference);
  if (aUEI_isStreamPacket(packet)) {
    server->streamBatch.push_back(packet->address);
    server->streamBatch.push_back(packet->dataSize);
    server->streamBatch.insert(server->streamBatch.end(), packet->data,
                               packet->data + packet->dataSize);
    if (server->streamBatch.size() > sSTREAM_BATCH_LIMIT) sFlushStream(server);
    return true;
  }
  if (packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT) sFlushStream(server);
  return false;
}

// Beacon mode: a beacon on the chosen interface, subscribed to discovery requests. Sets the
// host address the specifier publishes.
bool sStartBeacon(aServer* server, uint32_t interfaceAddress) {
  // The beacon library's interface setting is the process's: changed only under the beacon
  // interface lock, which discovery's beacon searches take too, and put back at once.
  if (!zBeaconInterface_backupSetAndLock(sDotted(interfaceAddress).c_str())) return false;
  uint32_t host = 0;
  server->beacon = zBeaconInterface_startBeacon(&host);
  const bool ok = server->beacon && host != 0;
  if (ok) {
    server->hostAddress = host;
    zsock_send(server->beacon.get(), "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER,
               aDISCOVERY_BEACON_FILTER_LENGTH);
  }
  zBeaconInterface_restoreAndUnlock();
  if (!ok) server->beacon.reset();
  return ok;
}

// Multicast mode: the first request port no other server holds, with its reply port.
bool sStartProbe(aServer* server) {
  server->hostAddress = sLoopback();
  for (int offset = 0; offset < aDISCOVERY_PROBE_OFFSETS; ++offset) {
    aMulticastPtr receiver(
        aDiscovery_CreateProbeEndpoint(aDISCOVERY_PROBE_REQUEST_PORT, offset, false));
    if (!receiver) continue;
    aMulticastPtr sender(aDiscovery_CreateProbeEndpoint(aDISCOVERY_PROBE_REPLY_PORT, offset, true));
    if (!sender) continue;
    server->probeReceiver = std::move(receiver);
    server->probeSender = std::move(sender);
    return true;
  }
  return false;
}

// The device link's teardown: the registry has already let go of the server.
void sDestroyServer(void* server) {
  aServerRef ref = static_cast<aServerRef>(server);
  ref->attached = false;
  aServer_Destroy(&ref);
}

} // namespace

// ---- the server's interface -------------------------------------------------------------

aServerRef aServer_Create(aLinkRef deviceLink, uint32_t networkInterface, bool localOnly) {
  aLinkEntryInfo info;
  if (!aLinkManager_Info(deviceLink, &info)) return nullptr;
  uint32_t type = 0;
  switch (info.type) {
  case aLINKTYPE_USB:
    type = aLINKTYPE_SERVED_USB;
    break;
  case aLINKTYPE_TCPIP:
    type = aLINKTYPE_SERVED_TCPIP;
    break;
  case aLINKTYPE_SERIAL:
    type = aLINKTYPE_SERVED_SERIAL;
    break;
  default:
    return nullptr;
  }
  aServer* server = new (std::nothrow) aServer;
  if (!server) return nullptr;
  server->deviceLink = deviceLink;
  server->type = type;
  server->serial = info.identifier[0];
  server->localOnly = localOnly;
  server->networkInterface = networkInterface ? networkInterface : sLoopback();
  return server;
}

aErr aServer_Start(aServerRef server) {
  if (!server) return aErrParam;
  std::lock_guard<std::mutex> lock(server->actorLock);
  if (server->started) return aErrNone;
  aZeroMQ_KeepSignalHandlers(); // keep the process's own signal handling
  bool ok = true;
  server->frontend.reset(zsock_new(ZMQ_ROUTER));
  if (server->frontend) zsock_set_router_mandatory(server->frontend.get(), 1);
  ok = server->frontend && aZeroMQ_MakePair(&server->streamIn, &server->streamOut) &&
       aZeroMQ_MakePair(&server->syncBroker, &server->syncWorker);

  // Discovery: a beacon on a real interface, or the local probe.
  if (ok) {
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    if (!server->localOnly && count > 0) {
      uint32_t beaconInterface = server->networkInterface;
      if (beaconInterface == 0 || beaconInterface == sLoopback()) beaconInterface = interfaces[0];
      ok = sStartBeacon(server, beaconInterface);
    } else {
      ok = sStartProbe(server);
    }
  }
  if (ok) {
    const std::string where =
        server->localOnly ? std::string("127.0.0.1") : sDotted(server->networkInterface);
    const int port = zsock_bind(server->frontend.get(), "tcp://%s:*", where.c_str());
    ok = port > 0;
    if (ok) server->port = static_cast<uint16_t>(port);
  }
  if (ok) {
    server->broker.reset(zactor_new(sBrokerActor, server));
    server->worker.reset(zactor_new(sWorkerActor, server));
    if (!server->beacon) server->discovery.reset(zactor_new(sDiscoveryActor, server));
    ok = server->broker && server->worker && (server->beacon || server->discovery);
  }
  if (ok) {
    ok = aLink_InstallUserPacketFilter(server->deviceLink, sStreamingFilter, server) == aErrNone;
    server->filterInstalled = ok;
    aLink_DrainPackets(server->deviceLink, sAnyPacket, nullptr);
  }
  if (!ok) {
    aDebugging_Print(aDEBUG_SERVER, "Could not find open port\n");
    server->discovery.reset();
    server->worker.reset();
    server->broker.reset();
    server->beacon.reset();
    server->port = 0;
    return aErrConnection;
  }
  server->started = true;
  aDebugging_Print(aDEBUG_SERVER, "Server for link %u on port %u\n", server->deviceLink,
                   server->port.load());
  return aErrNone;
}

aErr aServer_Destroy(aServerRef* server) {
  if (!server || !*server) return aErrParam;
  aServer* s = *server;
  *server = nullptr;
  // Destroyed by its owner rather than by the link's teardown: the link must forget it.
  if (s->attached.exchange(false)) aLinkManager_SetServer(s->deviceLink, nullptr, nullptr);
  // The filter first: once removal returns, the in-pipe no longer touches the server.
  if (s->filterInstalled) aLink_InstallUserPacketFilter(s->deviceLink, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(s->actorLock);
    s->worker.reset();
    s->broker.reset();
    s->discovery.reset();
    s->beacon.reset();
  }
  delete s; // sockets and probe endpoints go with the record
  return aErrNone;
}

uint16_t aServer_GetPort(aServerRef server) {
  return server ? server->port.load() : 0;
}

uint32_t aServer_GetInterface(aServerRef server) {
  if (!server) return 0;
  return server->localOnly ? sLoopback() : server->networkInterface;
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address) {
  if (!server) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServerRef server, uint8_t model) {
  if (!server) return aErrParam;
  server->model = model;
  server->modelSet = true;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef server) {
  if (!server) return aErrParam;
  std::lock_guard<std::mutex> lock(server->actorLock);
  if (!server->broker) return aErrNotReady;
  return zsock_signal(server->broker.get(), 5) == 0 ? aErrNone : aErrIO;
}

aErr aServer_GetCounts(aServerRef server, size_t* waiting, size_t* pools, size_t* streaming) {
  if (!server) return aErrParam;
  if (waiting) *waiting = server->waitingCount;
  if (pools) *pools = server->poolCount;
  if (streaming) *streaming = server->streamingCount;
  return aErrNone;
}

// Exposed for aLink_CreateServer: attaches the server to its device link's registry entry.
aErr aServer_Attach(aServerRef server) {
  if (!server) return aErrParam;
  const aErr err = aLinkManager_SetServer(server->deviceLink, server, sDestroyServer);
  if (err == aErrNone) server->attached = true;
  return err;
}
