#include "link/aServer_ZeroMQ.h"

#include "link/aDebugging.h"
#include "link/aLinkManagerInternal.h"
#include "link/aUEI.h"
#include "link/aMulticast.h"
#include "link/aServerAuth.h"
#include "link/aStream_ZeroMQClient.h"
#include "link/aThreadAnnotations.h"
#include "link/aZeroMQHandles.h"
#include "link/zBeaconInterface.h"
#include "link/unix_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int sPOLL_MS = 1000; // broker and discovery wake at least this often
constexpr auto sREPLY_WAIT = std::chrono::milliseconds(2000); // per reply packet from the module
// Requests a client may have waiting for the module (besides the one at it); more are refused.
constexpr size_t sMAX_QUEUED_PER_CLIENT = 8;
constexpr int sPOOL_TTL_MESSAGES = 2000; // front-end messages a bytes-write pool survives
constexpr auto sPOOL_TTL_TIME = std::chrono::seconds(5); // ... and time without a new chunk
constexpr size_t sSTREAM_BATCH_LIMIT = 4065; // a stream batch goes out once it holds more
// ... or this long after its first value, whether or not a heartbeat passes.
constexpr auto sSTREAM_BATCH_DELAY = std::chrono::milliseconds(10);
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
  // Served beyond the loopback: the key pair and the folder of authorised clients' keys
  // (aServer_SetKeys, before the start).
  std::string certificate, authorizedFolder;
  // Set by a start beyond the loopback: the process's authenticator is held (released after
  // the front end has closed), and the endpoint on which this process's own client link
  // reaches the front end without leaving the process.
  bool authHeld = false;
  std::string ownEndpoint;

  // Written by the caller's thread, read by the broker and the discovery worker.
  std::atomic<uint32_t> moduleAddress{0};
  std::atomic<uint32_t> model{0};
  std::atomic<bool> modelSet{false};
  std::atomic<uint32_t> hostAddress{0}; // network order
  std::atomic<uint16_t> port{0};

  // Sockets. Made by aServer_Start on the caller's thread; from then on each has one user
  // but the front end: streamIn, syncIn and beacon the broker; streamOut and syncOut the
  // device filter (the device link's in-pipe thread); the probe sockets the discovery
  // worker. aServer_Destroy closes them after those threads have ended. Only the front end
  // listens on a port: the pairs join threads of this process in-process.
  //
  // The front end: the broker receives on it and sends stream batches; the device filter
  // sends replies on it, so that a reply goes to its client without waiting for the broker.
  // Every call on it is made under frontendLock.
  Mutex frontendLock; // never held while flightLock is taken
  aZsockPtr frontend;
  aZsockPtr streamIn, streamOut; // stream packets, device filter to broker
  aZsockPtr syncIn, syncOut;     // replies, device filter to broker
  aZactorPtr beacon;
  aMulticastPtr probeReceiver; // local probe requests, on the request port + offset
  aMulticastPtr probeSender;   // answers, to the reply port + offset

  // Actor handles: started and ended by aServer_Start and aServer_Destroy; actorLock guards
  // them, the two flags, and messages to their pipes from callers' threads
  // (aServer_FlushFIFO).
  Mutex actorLock;
  aZactorPtr broker GUARDED_BY(actorLock), discovery GUARDED_BY(actorLock);
  bool started GUARDED_BY(actorLock) = false;
  bool filterInstalled GUARDED_BY(actorLock) = false;
  std::atomic<bool> attached{false}; // released by the device link's teardown

  // The request at the module, which the device filter matches replies against: armed by
  // the broker before it puts the request on the device link, disarmed by the filter with
  // the last reply packet or by the broker when it stops waiting.
  struct Flight {
    bool active = false;
    uint32_t ticket = 0;
    aPacket request{};
    std::string client;   // the client the replies go to
    bool deliver = false; // false once the broker has forgotten that client
  };
  Mutex flightLock;
  Flight flight GUARDED_BY(flightLock);

  // What the broker holds, published after each of its steps (for diagnostics and tests).
  std::atomic<size_t> waitingCount{0}, poolCount{0}, streamingCount{0};
  // Requests refused because their client had too many waiting; packets the device filter
  // dropped (unanswered late replies, unsolicited packets, stream packets without room).
  std::atomic<size_t> refusedCount{0}, droppedCount{0};
  // Client frames the broker refused whole (too long, too many packets, not whole packets).
  std::atomic<size_t> refusedFrames{0};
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
  if (size > aSERVER_MAX_FRAME) return aErrSize;
  // The whole frame is checked before anything is kept, so that a frame refused costs no
  // memory and the packets are copied once, straight into place.
  size_t count = 0;
  for (size_t at = 0; at < size; ++count) {
    if (size - at < 2) return aErrPacket;
    const uint8_t length = frame[at + 1];
    if (frame[at] == 0 || length > aPACKET_MAX_DATA || length > size - at - 2) return aErrPacket;
    at += 2u + length;
  }
  if (count > aSERVER_MAX_FRAME_PACKETS) return aErrSize;
  packets->reserve(packets->size() + count);
  for (size_t at = 0; at < size;) {
    const uint8_t length = frame[at + 1];
    aPacket packet;
    std::memset(&packet, 0, sizeof packet);
    packet.check = aPACKET_CHECK;
    packet.assembled = static_cast<uint8_t>(length + 2);
    packet.address = frame[at];
    packet.dataSize = length;
    std::memcpy(packet.data, frame + at + 2, length);
    packets->push_back(packet);
    at += 2u + length;
  }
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

bool sAnyPacket(const aPacket*, const void*) {
  return true;
}

// What became of a reply the device filter took: handed to the client, not handed (the client
// was forgotten, or the front end had no room), or the client is gone.
constexpr uint8_t sREPLY_DELIVERED = 0;
constexpr uint8_t sREPLY_DROPPED = 1;
constexpr uint8_t sREPLY_UNREACHABLE = 2;

// True when a reply packet is a full UEI bytes chunk with more to follow: the request stays
// at the module until the rest has come.
bool sReplyContinues(const aPacket* reply) {
  return aUEI_isUEIPayload(reply) && aUEI_getBytesFullPacket(reply) && aUEI_getBytesContinue(reply);
}

// ---- the broker -------------------------------------------------------------------------

// A request of one client: one packet, or a whole UEI bytes write that goes to the module
// back to back. The last packet is the one the module answers.
struct Job {
  std::vector<aPacket> packets;
  bool wantsReply = false;
};

// A UEI bytes write collected from one client until its last chunk has come.
struct Pool {
  std::string identity;
  std::vector<aPacket> packets;
  uint8_t lastSequence = 0;
  int ttl = sPOOL_TTL_MESSAGES;
  Clock::time_point touched;
};

// The broker's own state; no other thread sees it. Requests wait in one queue per client
// and go to the module one at a time, the clients taking turns, so that a client with many
// requests delays another's by at most the one request already at the module.
struct Broker {
  aServer* server = nullptr;
  uint32_t nextTicket = 0;
  std::map<std::string, std::deque<Job>> queues; // per client, oldest first; never empty
  std::deque<std::string> turns;                 // clients with queued requests, next first
  std::string nextTurn; // the client at the module, when it has more requests queued
  // The request at the module, if any; its client (when still waiting) and until when the
  // next reply packet is awaited.
  bool busy = false;
  uint32_t ticket = 0;
  std::string client;
  bool orphaned = false; // the client was forgotten: its reply goes to nobody
  Clock::time_point deadline;

  std::vector<std::string> streaming; // clients that enabled streaming
  std::vector<Pool> pools;
  // Stream packets gathered for the streaming clients, and when they must go out.
  std::vector<uint8_t> streamBatch;
  Clock::time_point streamDeadline;

  bool publishing = false;
  Clock::time_point publishStart;
  // The broker used these sockets since it last looked at their events.
  bool frontendUsed = false;
  bool beaconUsed = false;
  Clock::time_point ignoreBeaconsUntil;

  uint32_t newTicket() {
    if (++nextTicket == 0) ++nextTicket;
    return nextTicket;
  }

  size_t waitingCount() const {
    size_t count = busy && !orphaned ? 1 : 0;
    for (const auto& queue : queues)
      for (const Job& job : queue.second)
        if (job.wantsReply) ++count;
    return count;
  }

  // Everything kept for a client that can no longer be reached.
  void forget(const std::string& identity) {
    streaming.erase(std::remove(streaming.begin(), streaming.end(), identity), streaming.end());
    pools.erase(std::remove_if(pools.begin(), pools.end(),
                               [&](const Pool& pool) { return pool.identity == identity; }),
                pools.end());
    queues.erase(identity);
    turns.erase(std::remove(turns.begin(), turns.end(), identity), turns.end());
    if (nextTurn == identity) nextTurn.clear();
    if (busy && client == identity) orphan();
  }

  // The request at the module stays there, but its replies go to nobody.
  void orphan() {
    orphaned = true;
    MutexLock lock(server->flightLock);
    if (server->flight.ticket == ticket) server->flight.deliver = false;
  }

  // Forgets every client waiting for a reply. A request already at the module stays there
  // until its reply or its time-out, so that its late reply cannot be taken for the next
  // request's.
  void flush() {
    queues.clear();
    turns.clear();
    nextTurn.clear();
    if (busy) orphan();
  }

  // Sends one frame to a client; a client the front end no longer knows is forgotten.
  void toClient(const std::string& identity, const uint8_t* frame, size_t size,
                int attempts = aZEROMQ_SEND_ATTEMPTS) {
    frontendUsed = true;
    int err = 0;
    {
      MutexLock lock(server->frontendLock);
      err = aZeroMQ_SendParts(server->frontend.get(),
                              {{identity.data(), identity.size()}, {frame, size}}, attempts);
    }
    if (err == 0) return;
    aDebugging_Print(aDEBUG_SERVER, "Frame to client dropped: %s\n", zmq_strerror(err));
    if (err == EHOSTUNREACH) forget(identity);
  }

  // Queues a request of a client; one past the client's bound is refused.
  void enqueue(const std::string& identity, Job job) {
    std::deque<Job>& queue = queues[identity];
    if (queue.size() >= sMAX_QUEUED_PER_CLIENT) {
      const size_t refused = ++server->refusedCount;
      aDebugging_Print(aDEBUG_SERVER,
                       "Request refused: the client has %zu requests waiting (%zu refused)\n",
                       queue.size(), refused);
      return;
    }
    if (queue.empty()) turns.push_back(identity);
    queue.push_back(std::move(job));
  }

  // The request at the module is done (answered, timed out or not delivered).
  void release() {
    busy = false;
    orphaned = false;
    client.clear();
    // Its client's next turn comes after every client that asked meanwhile.
    if (!nextTurn.empty() && queues.count(nextTurn)) turns.push_back(nextTurn);
    nextTurn.clear();
  }

  // Stops waiting for the request at the module, also on the device link's side.
  void abandon() {
    {
      MutexLock lock(server->flightLock);
      if (server->flight.ticket == ticket) server->flight.active = false;
    }
    release();
  }

  // Puts the next requests on the device link, the clients taking turns, until one awaits
  // its reply.
  void dispatch() {
    while (!busy && !turns.empty()) {
      const std::string identity = turns.front();
      turns.pop_front();
      auto it = queues.find(identity);
      if (it == queues.end()) continue;
      Job job = std::move(it->second.front());
      const bool more = it->second.size() > 1;
      it->second.pop_front();
      if (!more) queues.erase(it);
      // A client with more requests takes its next turn behind the clients that ask while
      // this request is at the module: it joins the turns when the request is done.
      if (more && job.wantsReply)
        nextTurn = identity;
      else if (more)
        turns.push_back(identity);
      start(identity, job);
    }
  }

  void start(const std::string& identity, const Job& job) {
    if (job.wantsReply) {
      busy = true;
      ticket = newTicket();
      client = identity;
      orphaned = false;
      deadline = Clock::now() + sREPLY_WAIT;
      // Armed before the request goes out: the reply may come before the put returns.
      MutexLock lock(server->flightLock);
      server->flight.active = true;
      server->flight.ticket = ticket;
      server->flight.request = job.packets.back();
      server->flight.client = identity;
      server->flight.deliver = true;
    }
    for (const aPacket& packet : job.packets) {
      if (aLink_PutPacket(server->deviceLink, &packet) == aErrNone) continue;
      aDebugging_Print(aDEBUG_SERVER, "Request not delivered to the module\n");
      if (job.wantsReply) abandon();
      return;
    }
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
    // The last chunk: the whole write goes to the module back to back, as one request.
    Job job;
    job.packets = std::move(it->packets);
    job.wantsReply = aServer_RequestGetsReply(&job.packets.back());
    pools.erase(it);
    enqueue(identity, std::move(job));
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
    Job job;
    job.packets.push_back(packet);
    job.wantsReply = aServer_RequestGetsReply(&packet);
    enqueue(identity, std::move(job));
  }

  void frontendMessage() {
    aZmsgPtr message;
    {
      MutexLock lock(server->frontendLock);
      message.reset(zmsg_recv(server->frontend.get()));
    }
    if (!message) return;
    if (zmsg_size(message.get()) != 2) {
      ++server->refusedFrames;
      aDebugging_Print(aDEBUG_SERVER, "Bad client message: %zu frames\n", zmsg_size(message.get()));
      return;
    }
    aZframePtr identityFrame(zmsg_pop(message.get()));
    aZframePtr frame(zmsg_pop(message.get()));
    const std::string identity = sFrameText(identityFrame.get());
    std::vector<aPacket> packets;
    if (aServer_FrameToPackets(zframe_data(frame.get()), zframe_size(frame.get()), &packets) !=
        aErrNone) {
      ++server->refusedFrames;
      aDebugging_Print(aDEBUG_SERVER, "Bad content packet: dSize: %d\n",
                       static_cast<int>(zframe_size(frame.get())));
      return;
    }
    for (const aPacket& packet : packets)
      clientPacket(identity, packet);
  }

  // The device filter's account of a reply packet it handed to the client (or could not):
  // ticket, the packet's wire form, what became of it.
  void replyMessage() {
    aZmsgPtr message(zmsg_recv(server->syncIn.get()));
    // The filter sent on the front end: a notification for the broker may have gone with it.
    frontendUsed = true;
    if (!message || zmsg_size(message.get()) != 3) return;
    aZframePtr ticketFrame(zmsg_pop(message.get()));
    aZframePtr frame(zmsg_pop(message.get()));
    aZframePtr outcome(zmsg_pop(message.get()));
    uint32_t replyTicket = 0;
    std::vector<aPacket> packets;
    if (zframe_size(ticketFrame.get()) != sizeof replyTicket || zframe_size(outcome.get()) != 1 ||
        aServer_FrameToPackets(zframe_data(frame.get()), zframe_size(frame.get()), &packets) !=
            aErrNone ||
        packets.size() != 1)
      return;
    std::memcpy(&replyTicket, zframe_data(ticketFrame.get()), sizeof replyTicket);
    if (!busy || replyTicket != ticket) return; // given up meanwhile
    if (*zframe_data(outcome.get()) == sREPLY_UNREACHABLE) forget(client);
    if (sReplyContinues(&packets.front())) {
      deadline = Clock::now() + sREPLY_WAIT;
      return;
    }
    release();
  }

  // A request whose reply did not come in time releases the module for the next client.
  void checkDeadline(Clock::time_point now) {
    if (!busy || now < deadline) return;
    aDebugging_Print(
        aDEBUG_SERVER, "No reply within %lld ms, request dropped\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(sREPLY_WAIT).count()));
    abandon();
  }

  void flushStream() {
    if (streamBatch.empty()) return;
    const std::vector<std::string> targets = streaming; // toClient may forget a client
    for (const std::string& identity : targets)
      toClient(identity, streamBatch.data(), streamBatch.size(), 1);
    streamBatch.clear();
  }

  // A stream packet's wire form from the device filter, or an empty frame when a heartbeat
  // passed: the batch goes out then, when it grows large, or at its deadline.
  void streamMessage() {
    aZframePtr frame(zframe_recv(server->streamIn.get()));
    if (!frame) return;
    const size_t size = zframe_size(frame.get());
    if (size == 0) {
      flushStream();
      return;
    }
    if (streamBatch.empty()) streamDeadline = Clock::now() + sSTREAM_BATCH_DELAY;
    streamBatch.insert(streamBatch.end(), zframe_data(frame.get()),
                       zframe_data(frame.get()) + size);
    if (streamBatch.size() > sSTREAM_BATCH_LIMIT) flushStream();
  }

  // How long the next poll may wait: until the next deadline, at most sPOLL_MS.
  int pollTimeout(Clock::time_point now) const {
    auto wait = std::chrono::milliseconds(sPOLL_MS);
    auto until = [&](Clock::time_point when) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now) +
                        std::chrono::milliseconds(1);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    };
    if (busy) until(deadline);
    if (!streamBatch.empty()) until(streamDeadline);
    if (publishing) wait = std::min(wait, std::chrono::milliseconds(aDISCOVERY_BEACON_INTERVAL_MS));
    return static_cast<int>(wait.count());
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
    beaconUsed = true;
    zsock_send(server->beacon.get(), "sbi", "PUBLISH", &spec, sizeof spec,
               aDISCOVERY_BEACON_INTERVAL_MS);
    publishing = true;
    publishStart = now;
  }

  void beaconTick() {
    if (!publishing || Clock::now() - publishStart < sBEACON_PUBLISH_TIME) return;
    aDebugging_Print(aDEBUG_SERVER, "SILENCE\n");
    beaconUsed = true;
    zstr_sendx(server->beacon.get(), "SILENCE", NULL);
    publishing = false;
  }
};

// A socket's events; the front end's under its lock.
int sEvents(aServer* server, void* socket) {
  if (socket != server->frontend.get()) return zsock_events(socket);
  MutexLock lock(server->frontendLock);
  return zsock_events(socket);
}

// The broker's loop. It sleeps in poll() on the sockets' notification descriptors and looks
// at a socket's events only when its descriptor woke it or when the broker used the socket
// since (a use may take the notification): looking at an idle socket costs system calls,
// and the broker runs twice per request.
void sBrokerActor(zsock_t* pipe, void* argument) {
  Broker broker;
  broker.server = static_cast<aServer*>(argument);
  aServer* server = broker.server;
  zsock_signal(pipe, 0);
  enum { kPipe, kFrontend, kReplies, kStream, kBeacon };
  void* sockets[5] = {pipe, server->frontend.get(), server->syncIn.get(), server->streamIn.get(),
                      server->beacon.get()};
  const int count = server->beacon ? 5 : 4;
  pollfd fds[5];
  bool check[5];
  for (int i = 0; i < count; ++i) {
    fds[i] = {zsock_fd(sockets[i]), POLLIN, 0};
    check[i] = true;
  }
  // Replies first: they free the module for the next request.
  const int order[5] = {kPipe, kReplies, kFrontend, kStream, kBeacon};
  for (;;) {
    bool stop = false;
    for (int n = 0; n < count && !stop; ++n) {
      const int i = order[n];
      if (!check[i]) continue;
      check[i] = false;
      if (!(sEvents(server, sockets[i]) & ZMQ_POLLIN)) continue;
      check[i] = true; // there may be more
      switch (i) {
      case kPipe: {
        aZmsgPtr message(zmsg_recv(pipe));
        if (message && zmsg_signal(message.get()) == 5)
          broker.flush();
        else
          stop = true; // $TERM or anything else ends the broker
        break;
      }
      case kFrontend:
        broker.frontendMessage();
        break;
      case kReplies:
        broker.replyMessage();
        break;
      case kStream:
        broker.streamMessage();
        break;
      default:
        broker.beaconMessage();
        break;
      }
    }
    if (stop) break;
    if (count == 5) broker.beaconTick();
    const auto now = Clock::now();
    broker.checkDeadline(now);
    broker.dispatch();
    if (!broker.streamBatch.empty() && now >= broker.streamDeadline) broker.flushStream();
    // Pools of clients that went quiet age by time as well as by traffic.
    broker.pools.erase(
        std::remove_if(broker.pools.begin(), broker.pools.end(),
                       [&](const Pool& pool) { return now - pool.touched > sPOOL_TTL_TIME; }),
        broker.pools.end());
    server->waitingCount = broker.waitingCount();
    server->poolCount = broker.pools.size();
    server->streamingCount = broker.streaming.size();
    if (broker.frontendUsed) check[kFrontend] = true;
    if (broker.beaconUsed && count == 5) check[kBeacon] = true;
    broker.frontendUsed = broker.beaconUsed = false;
    if (std::any_of(check, check + count, [](bool c) { return c; })) continue;
    if (poll(fds, static_cast<nfds_t>(count), broker.pollTimeout(Clock::now())) < 0 &&
        errno != EINTR)
      break;
    for (int i = 0; i < count; ++i)
      check[i] = fds[i].revents != 0;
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

// ---- the device filter --------------------------------------------------------------

// Sends on a socket of the device filter without waiting: the in-pipe must not stall.
bool sFilterSend(aServer* server, zsock_t* socket,
                 std::initializer_list<std::pair<const void*, size_t>> parts) {
  if (aZeroMQ_SendParts(socket, parts, 1) == 0) return true;
  ++server->droppedCount;
  return false;
}

// The device link's user filter, on its in-pipe thread. Stream packets go to the broker for
// the streaming clients, and a heartbeat tells it to send what it gathered; a reply to the
// request at the module goes to the broker for its client. Anything else is nobody's (a
// reply that came after its request was given up, a packet nobody asked for) and is dropped
// here; heartbeats are left to the link, which answers them.
bool sDeviceFilter(const aPacket* packet, void* reference) {
  aServer* server = static_cast<aServer*>(reference);
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t size = 0;
  sWireForm(*packet, wire, &size);
  if (aUEI_isStreamPacket(packet)) {
    if (!sFilterSend(server, server->streamOut.get(), {{wire, size}}))
      aDebugging_Print(aDEBUG_SERVER, "Stream packet dropped\n");
    return true;
  }
  if (packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT) {
    sFilterSend(server, server->streamOut.get(), {{wire, 0}});
    return false;
  }
  uint32_t ticket = 0;
  std::string client;
  bool deliver = false;
  {
    MutexLock lock(server->flightLock);
    if (server->flight.active && aServer_IsReplyTo(&server->flight.request, packet)) {
      ticket = server->flight.ticket;
      client = server->flight.client;
      deliver = server->flight.deliver;
      if (!sReplyContinues(packet)) server->flight.active = false;
    }
  }
  if (ticket) {
    // Straight to the client; the broker learns of it after.
    uint8_t outcome = sREPLY_DROPPED;
    if (deliver) {
      int err = 0;
      {
        MutexLock lock(server->frontendLock);
        err = aZeroMQ_SendParts(server->frontend.get(),
                                {{client.data(), client.size()}, {wire, size}}, 1);
      }
      outcome = err == 0              ? sREPLY_DELIVERED
                : err == EHOSTUNREACH ? sREPLY_UNREACHABLE
                                      : sREPLY_DROPPED;
      if (err) aDebugging_Print(aDEBUG_SERVER, "Frame to client dropped: %s\n", zmq_strerror(err));
    }
    if (!sFilterSend(server, server->syncOut.get(),
                     {{&ticket, sizeof ticket}, {wire, size}, {&outcome, 1}}))
      aDebugging_Print(aDEBUG_SERVER, "Reply account to the broker dropped\n");
    return true;
  }
  ++server->droppedCount;
  aDebugging_Print(aDEBUG_SERVER, "Packet from the module for nobody dropped\n");
  return true;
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

aErr aServer_SetKeys(aServerRef server, const aServerKeys* keys) {
  if (!server || !keys) return aErrParam;
  MutexLock lock(server->actorLock);
  if (server->started) return aErrBusy;
  server->certificate = keys->certificate ? keys->certificate : "";
  server->authorizedFolder = keys->authorizedFolder ? keys->authorizedFolder : "";
  return aErrNone;
}

namespace {

// Beyond the loopback the front end speaks CURVE: only clients whose key is in the folder
// of authorised keys get through. This process's own client link comes in-process, on an
// endpoint bound before the keys are applied (ZeroMQ takes a socket's options at each
// bind), which no other process can reach.
aErr sSecureFrontend(aServer* server) {
  if (server->certificate.empty() || server->authorizedFolder.empty()) {
    aDebugging_Print(aDEBUG_SERVER, "Serving beyond the loopback needs the server's keys\n");
    return aErrConfiguration;
  }
  zcert_t* certificate = nullptr;
  aErr err = aServerAuth_LoadCertificate(server->certificate.c_str(), true, &certificate);
  if (err != aErrNone) return err;
  err = aServerAuth_Acquire(server->authorizedFolder.c_str());
  if (err == aErrNone) {
    server->authHeld = true;
    static std::atomic<unsigned long> servers{0};
    server->ownEndpoint = "inproc://tessarine-server-" + std::to_string(servers++);
    zsock_t* frontend = server->frontend.get();
    if (zsock_bind(frontend, "%s", server->ownEndpoint.c_str()) != 0) {
      err = aErrResource;
    } else {
      zcert_apply(certificate, frontend);
      zsock_set_curve_server(frontend, 1);
      zsock_set_zap_domain(frontend, "tessarine-linkserver");
    }
  }
  zcert_destroy(&certificate);
  return err;
}

} // namespace

aErr aServer_Start(aServerRef server) {
  if (!server) return aErrParam;
  MutexLock lock(server->actorLock);
  if (server->started) return aErrNone;
  aZeroMQ_KeepSignalHandlers(); // keep the process's own signal handling
  bool ok = true;
  aErr keys = aErrNone;
  server->frontend.reset(zsock_new(ZMQ_ROUTER));
  if (server->frontend) {
    zsock_set_router_mandatory(server->frontend.get(), 1);
    // Whatever a client sends, the server holds at most a few of its frames, each small.
    zsock_set_maxmsgsize(server->frontend.get(), static_cast<int>(aSERVER_FRAME_HARD_LIMIT));
    zsock_set_rcvhwm(server->frontend.get(), aSERVER_FRONTEND_QUEUE);
    if (!server->localOnly) keys = sSecureFrontend(server);
  }
  ok = server->frontend && keys == aErrNone &&
       aZeroMQ_MakePair(&server->streamIn, &server->streamOut) &&
       aZeroMQ_MakePair(&server->syncIn, &server->syncOut);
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
    if (!server->beacon) server->discovery.reset(zactor_new(sDiscoveryActor, server));
    ok = server->broker && (server->beacon || server->discovery);
  }
  if (ok) {
    // What the module sent before is nobody's; from now on the filter takes everything.
    aLink_DrainPackets(server->deviceLink, sAnyPacket, nullptr);
    ok = aLink_InstallUserPacketFilter(server->deviceLink, sDeviceFilter, server) == aErrNone;
    server->filterInstalled = ok;
    aLink_DrainPackets(server->deviceLink, sAnyPacket, nullptr);
  }
  if (!ok) {
    if (keys == aErrNone) aDebugging_Print(aDEBUG_SERVER, "Could not find open port\n");
    server->discovery.reset();
    server->broker.reset();
    server->beacon.reset();
    server->port = 0;
    // Nothing listens now; the authenticator goes once the front end has closed.
    server->frontend.reset();
    if (server->authHeld) aServerAuth_Release();
    server->authHeld = false;
    return keys != aErrNone ? keys : aErrConnection;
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
  bool filterInstalled;
  {
    MutexLock lock(s->actorLock);
    filterInstalled = s->filterInstalled;
  }
  if (filterInstalled) aLink_InstallUserPacketFilter(s->deviceLink, nullptr, nullptr);
  {
    MutexLock lock(s->actorLock);
    s->broker.reset();
    s->discovery.reset();
    s->beacon.reset();
  }
  const bool authHeld = s->authHeld;
  delete s; // sockets and probe endpoints go with the record
  // Only now that the front end is closed: without the authenticator ZeroMQ lets any key in.
  if (authHeld) aServerAuth_Release();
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
  MutexLock lock(server->actorLock);
  if (!server->broker) return aErrNotReady;
  return zsock_signal(server->broker.get(), 5) == 0 ? aErrNone : aErrIO;
}

aErr aServer_GetCounts(aServerRef server, size_t* waiting, size_t* pools, size_t* streaming,
                       size_t* refused) {
  if (!server) return aErrParam;
  if (refused) *refused = server->refusedCount;
  if (waiting) *waiting = server->waitingCount;
  if (pools) *pools = server->poolCount;
  if (streaming) *streaming = server->streamingCount;
  return aErrNone;
}

aErr aServer_GetRefusedFrames(aServerRef server, size_t* refusedFrames) {
  if (!server || !refusedFrames) return aErrParam;
  *refusedFrames = server->refusedFrames;
  return aErrNone;
}

// Exposed for aLink_CreateServer: attaches the server to its device link's registry entry.
aErr aServer_Attach(aServerRef server) {
  if (!server) return aErrParam;
  const aErr err = aLinkManager_SetServer(server->deviceLink, server, sDestroyServer);
  if (err == aErrNone) server->attached = true;
  return err;
}

// ---- serving a link, and client links to a served one ---------------------------------

namespace {

// A new client link, numbered in creation order: every one is its own connection.
aLinkRef sNewClient(uint32_t address, uint16_t port,
                    const std::function<aErr(aStreamRef*)>& makeStream) {
  static std::atomic<uint32_t> clientNumber{0};
  aLinkEntryInfo identity;
  identity.type = aLINKTYPE_CLIENT;
  identity.identifier[0] = address;
  identity.identifier[1] = port;
  identity.identifier[2] = clientNumber++;
  return aLink_CreateRegistered(
      identity, [&](aStreamRef* stream) { return makeStream(stream); }, "aLink_CreateClient");
}

} // namespace

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef reference) {
  if (reference) {
    // Share an existing registered link: acquiring its own identity adds a use.
    aLinkEntryInfo info;
    if (!aLinkManager_Info(reference, &info) || info.type == aLINKTYPE_NONE) return 0;
    bool created = false;
    aLinkShared link;
    aLinkRef id = aLinkManager_Acquire(info, &created, &link, aLINK_CREATE_WAIT_MS);
    if (created) { // the reference vanished meanwhile: give up the placeholder entry
      aLink_Destroy(&id);
      return 0;
    }
    return id;
  }
  return sNewClient(address, port, [&](aStreamRef* stream) {
    return aStream_CreateClient(address, port, stream);
  });
}

aLinkRef aLink_CreateSecureClient(uint32_t address, uint16_t port, const aClientKeys* keys,
                                  aErr* error) {
  aErr err = aServerAuth_CheckClientKeys(keys);
  aLinkRef link = 0;
  if (err == aErrNone) {
    link = sNewClient(address, port, [&](aStreamRef* stream) {
      err = aStream_CreateSecureClient(address, port, keys, stream);
      return err;
    });
    if (!link && err == aErrNone) err = aErrConnection;
  }
  if (error) *error = err;
  return link;
}

namespace {

constexpr int sSERVER_CONFIG_ATTEMPTS = 5;
constexpr unsigned long sSERVER_CONFIG_PAUSE_MS = 10;
constexpr unsigned long sSERVER_CONFIG_WAIT_MS = 1000;
constexpr uint8_t sCMD_SYSTEM = 3;
constexpr uint8_t sOPTION_GET_MODEL = 0x48; // get (0x40) of option 8, the model number

bool sAddressAnswer(const aPacket* packet, const void*) {
  return packet->address != 0 && packet->dataSize == 0;
}

bool sModelAnswer(const aPacket* packet, const void* reference) {
  return packet->address == *static_cast<const uint8_t*>(reference) && packet->dataSize == 4 &&
         packet->data[0] == sCMD_SYSTEM;
}

// Asks the module, through the client link, for its address and model.
bool sLearnModule(aLinkRef client, uint8_t* address, uint8_t* model) {
  aPacket* query =
      aPacket_CreateWithData(aPACKET_ADDRESS_QUERY, 0, reinterpret_cast<const uint8_t*>(""));
  const aErr put = query ? aLink_PutPacket(client, query) : aErrMemory;
  if (query) aPacket_Destroy(&query);
  if (put != aErrNone) return false;
  aPacket* answer = aLink_AwaitFirst(client, sAddressAnswer, nullptr, sSERVER_CONFIG_WAIT_MS);
  if (!answer) return false;
  *address = answer->address;
  aPacket_Destroy(&answer);

  const uint8_t get[3] = {sCMD_SYSTEM, sOPTION_GET_MODEL, 0x20};
  aPacket* request = aPacket_CreateWithData(*address, sizeof get, get);
  const aErr sent = request ? aLink_PutPacket(client, request) : aErrMemory;
  if (request) aPacket_Destroy(&request);
  if (sent != aErrNone) return false;
  answer = aLink_AwaitFirst(client, sModelAnswer, address, sSERVER_CONFIG_WAIT_MS);
  if (!answer) return false;
  *model = answer->data[3];
  aPacket_Destroy(&answer);
  return true;
}

} // namespace

aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t interfaceIn,
                            uint32_t* interfaceOut, bool localOnly) {
  return aLink_CreateServerWithKeys(deviceLink, port, interfaceIn, interfaceOut, localOnly, nullptr,
                                    nullptr);
}

aLinkRef aLink_CreateServerWithKeys(aLinkRef deviceLink, uint16_t* port, uint32_t interfaceIn,
                                    uint32_t* interfaceOut, bool localOnly, const aServerKeys* keys,
                                    aErr* error) {
  aErr err = aErrMemory;
  aServerRef server = aServer_Create(deviceLink, interfaceIn, localOnly);
  if (server) err = keys ? aServer_SetKeys(server, keys) : aErrNone;
  // Attached before it starts: a link that already has a server keeps it (and its filter).
  if (server && err == aErrNone) err = aServer_Attach(server);
  if (server && err == aErrNone) err = aServer_Start(server);
  if (err != aErrNone) {
    aDebugging_Print(aDEBUG_SERVER, "Failed to create server\n");
    if (server) aServer_Destroy(&server);
    if (error) *error = err;
    return 0;
  }
  const uint16_t serverPort = aServer_GetPort(server);
  const uint32_t serverInterface = aServer_GetInterface(server);
  // A server with keys is reached by this process in-process; only others need a key.
  const std::string ownEndpoint = server->ownEndpoint;
  aLinkRef client = ownEndpoint.empty()
                        ? aLink_CreateClient(serverInterface, serverPort, 0)
                        : sNewClient(serverInterface, serverPort, [&](aStreamRef* stream) {
                            return aStream_CreateClientAt(ownEndpoint.c_str(), nullptr, stream);
                          });
  bool configured = false;
  if (client && aLinkManager_SetPaired(client, deviceLink) == aErrNone) {
    for (int attempt = 0; attempt < sSERVER_CONFIG_ATTEMPTS && !configured; ++attempt) {
      if (attempt) aTime_MSSleep(sSERVER_CONFIG_PAUSE_MS);
      uint8_t address = 0;
      uint8_t model = 0;
      if (sLearnModule(client, &address, &model)) {
        aServer_SetModuleAddress(server, address);
        aServer_SetModel(server, model);
        configured = true;
      } else {
        aServer_FlushFIFO(server);
      }
    }
  }
  if (!configured) {
    aDebugging_Print(aDEBUG_SERVER, "Failed to create server\n");
    // Undo in reverse, leaving the caller's device link as it was.
    if (client) {
      aLinkManager_SetPaired(client, 0);
      aLink_Destroy(&client);
    }
    aServer_Destroy(&server); // detaches it from the device link first
    if (error) *error = aErrConnection;
    return 0;
  }
  if (error) *error = aErrNone;
  if (port) *port = serverPort;
  if (interfaceOut) *interfaceOut = serverInterface;
  return client;
}
