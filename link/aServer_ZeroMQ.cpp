#include "link/aServer_ZeroMQ.h"

#include "link/aDebugging.h"
#include "link/aLinkManagerInternal.h"
#include "link/aUEI.h"
#include "link/aMulticast.h"
#include "link/aServerActor.h"
#include "link/aServerAuth.h"
#include "link/aServerBroker.h"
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
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The broker's own bounds (the queues, the reply wait, the pools, the stream batches) are
// aServerBroker::Limits.
constexpr int sPOLL_MS = 1000; // broker and discovery wake at least this often
constexpr auto sBEACON_PUBLISH_TIME = std::chrono::milliseconds(2000);
constexpr auto sBEACON_LOCAL_SILENCE = std::chrono::milliseconds(2000);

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
  Mutex frontendLock; // never held while the broker's lock of the request at the module is taken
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
  aZactorPtr brokerActor GUARDED_BY(actorLock), discovery GUARDED_BY(actorLock);
  bool started GUARDED_BY(actorLock) = false;
  bool filterInstalled GUARDED_BY(actorLock) = false;
  std::atomic<bool> attached{false}; // released by the device link's teardown

  // Whose turn it is at the module: fed and carried out by the broker's thread; the device
  // filter asks it (routeReply, under the broker's own lock) whom a reply goes to.
  aServerBroker broker;

  // What the broker holds, published after each of its steps (for diagnostics and tests).
  std::atomic<size_t> waitingCount{0}, poolCount{0}, streamingCount{0};
  // Requests refused because their client had too many waiting (the broker's count); packets
  // the device filter dropped (unanswered late replies, unsolicited packets, stream packets
  // without room).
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

namespace {

bool sAnyPacket(const aPacket*, const void*) {
  return true;
}

// Sends on a socket of the device filter without waiting: the in-pipe must not stall.
bool sFilterSend(aServer* server, zsock_t* socket,
                 std::initializer_list<std::pair<const void*, size_t>> parts) {
  if (aZeroMQ_SendParts(socket, parts, 1) == 0) return true;
  ++server->droppedCount;
  return false;
}

// The device filter tells the broker that a heartbeat passed (and with it the time to send
// the stream batch) with an empty frame on the stream pair; any other frame there is a
// stream packet's wire form.
void sSendStreamFlush(aServer* server) {
  sFilterSend(server, server->streamOut.get(), {{"", 0}});
}
bool sIsStreamFlush(zframe_t* frame) {
  return zframe_size(frame) == 0;
}

// ---- the broker's loop -----------------------------------------------------------------

// The broker's thread: the server's sockets turned into the broker's events, and the
// broker's actions carried out on them. The beacon, which is discovery's, is answered here
// too.
struct BrokerLoop {
  aServer* server = nullptr;
  aServerBroker* broker = nullptr;

  bool publishing = false;
  Clock::time_point publishStart;
  Clock::time_point ignoreBeaconsUntil;
  // The loop used these sockets since it last looked at their events.
  bool frontendUsed = false;
  bool beaconUsed = false;

  // Sends one frame to a client; a client the front end no longer knows is gone.
  void toClient(const std::string& identity, const std::vector<uint8_t>& frame) {
    frontendUsed = true;
    int err = 0;
    {
      MutexLock lock(server->frontendLock);
      // Stream batches: one try, a client without room loses this one.
      err =
          aZeroMQ_SendParts(server->frontend.get(),
                            {{identity.data(), identity.size()}, {frame.data(), frame.size()}}, 1);
    }
    if (err == 0) return;
    aDebugging_Print(aDEBUG_SERVER, "Frame to client dropped: %s\n", zmq_strerror(err));
    if (err == EHOSTUNREACH) broker->clientGone(identity);
  }

  // Puts a request on the device link; one that cannot go frees the module at once.
  void toModule(const aServerBroker::Action& action) {
    for (const aPacket& packet : action.packets) {
      if (aLink_PutPacket(server->deviceLink, &packet) == aErrNone) continue;
      aDebugging_Print(aDEBUG_SERVER, "Request not delivered to the module\n");
      if (action.ticket) broker->notDelivered(action.ticket, Clock::now());
      return;
    }
  }

  // Carries out what the broker decided, and what it decides on hearing how that went.
  void carryOut() {
    for (;;) {
      std::vector<aServerBroker::Action> actions = broker->takeActions();
      if (actions.empty()) return;
      for (const aServerBroker::Action& action : actions) {
        if (action.kind == aServerBroker::Action::Kind::ToModule)
          toModule(action);
        else
          toClient(action.client, action.frame);
      }
    }
  }

  void frontendMessage() {
    aZmsgPtr message;
    {
      MutexLock lock(server->frontendLock);
      message.reset(zmsg_recv(server->frontend.get()));
    }
    if (!message) return;
    if (zmsg_size(message.get()) != 2) {
      broker->refuseMessage(zmsg_size(message.get()));
      return;
    }
    aZframePtr identityFrame(zmsg_pop(message.get()));
    aZframePtr frame(zmsg_pop(message.get()));
    broker->clientFrame(sFrameText(identityFrame.get()), zframe_data(frame.get()),
                        zframe_size(frame.get()), Clock::now());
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
    uint32_t ticket = 0;
    std::vector<aPacket> packets;
    if (zframe_size(ticketFrame.get()) != sizeof ticket || zframe_size(outcome.get()) != 1 ||
        aServer_FrameToPackets(zframe_data(frame.get()), zframe_size(frame.get()), &packets) !=
            aErrNone ||
        packets.size() != 1)
      return;
    std::memcpy(&ticket, zframe_data(ticketFrame.get()), sizeof ticket);
    broker->replyHandled(ticket, packets.front(),
                         static_cast<aServerBroker::ReplyOutcome>(*zframe_data(outcome.get())),
                         Clock::now());
  }

  // A stream packet's wire form from the device filter, or the word that a heartbeat passed.
  void streamMessage() {
    aZframePtr frame(zframe_recv(server->streamIn.get()));
    if (!frame) return;
    if (sIsStreamFlush(frame.get()))
      broker->heartbeat();
    else
      broker->streamPacket(zframe_data(frame.get()), zframe_size(frame.get()), Clock::now());
  }

  // How long the next poll may wait: until the broker's next deadline, at most sPOLL_MS.
  int pollTimeout(Clock::time_point now) const {
    auto wait = std::chrono::milliseconds(sPOLL_MS);
    Clock::time_point when;
    if (broker->nextDeadline(&when)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now) +
                        std::chrono::milliseconds(1);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    if (publishing) wait = std::min(wait, std::chrono::milliseconds(aDISCOVERY_BEACON_INTERVAL_MS));
    return static_cast<int>(wait.count());
  }

  // What the broker holds, for aServer_GetCounts.
  void publishCounts() {
    server->waitingCount = broker->waiting();
    server->poolCount = broker->pools();
    server->streamingCount = broker->streaming();
    server->refusedCount = broker->refusedRequests();
    server->refusedFrames = broker->refusedFrames();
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
// at a socket's events only when its descriptor woke it or when the loop used the socket
// since (a use may take the notification): looking at an idle socket costs system calls,
// and the loop runs twice per request.
void sBrokerActor(zsock_t* pipe, void* argument) {
  BrokerLoop loop;
  loop.server = static_cast<aServer*>(argument);
  loop.broker = &loop.server->broker;
  aServer* server = loop.server;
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
        if (aServerActor_Read(message.get()) == aServerActorCommand::Flush)
          loop.broker->flush();
        else
          stop = true; // $TERM or anything else ends the broker
        break;
      }
      case kFrontend:
        loop.frontendMessage();
        break;
      case kReplies:
        loop.replyMessage();
        break;
      case kStream:
        loop.streamMessage();
        break;
      default:
        loop.beaconMessage();
        break;
      }
      loop.carryOut();
    }
    if (stop) break;
    if (count == 5) loop.beaconTick();
    loop.broker->tick(Clock::now());
    loop.carryOut();
    loop.publishCounts();
    if (loop.frontendUsed) check[kFrontend] = true;
    if (loop.beaconUsed && count == 5) check[kBeacon] = true;
    loop.frontendUsed = loop.beaconUsed = false;
    if (std::any_of(check, check + count, [](bool c) { return c; })) continue;
    if (poll(fds, static_cast<nfds_t>(count), loop.pollTimeout(Clock::now())) < 0 && errno != EINTR)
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

// The device link's user filter, on its in-pipe thread. Stream packets go to the broker for
// the streaming clients, and a heartbeat tells it to send what it gathered; a reply to the
// request at the module goes straight to its client, and the broker hears of it after.
// Anything else is nobody's (a reply that came after its request was given up, a packet
// nobody asked for) and is dropped here; heartbeats are left to the link, which answers them.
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
    sSendStreamFlush(server);
    return false;
  }
  aServerBroker::Route route;
  if (!server->broker.routeReply(*packet, &route)) {
    ++server->droppedCount;
    aDebugging_Print(aDEBUG_SERVER, "Packet from the module for nobody dropped\n");
    return true;
  }
  auto outcome = aServerBroker::ReplyOutcome::Dropped;
  if (route.deliver) {
    int err = 0;
    {
      MutexLock lock(server->frontendLock);
      err = aZeroMQ_SendParts(server->frontend.get(),
                              {{route.client.data(), route.client.size()}, {wire, size}}, 1);
    }
    outcome = err == 0              ? aServerBroker::ReplyOutcome::Delivered
              : err == EHOSTUNREACH ? aServerBroker::ReplyOutcome::Unreachable
                                    : aServerBroker::ReplyOutcome::Dropped;
    if (err) aDebugging_Print(aDEBUG_SERVER, "Frame to client dropped: %s\n", zmq_strerror(err));
  }
  const uint8_t outcomeByte = static_cast<uint8_t>(outcome);
  if (!sFilterSend(server, server->syncOut.get(),
                   {{&route.ticket, sizeof route.ticket}, {wire, size}, {&outcomeByte, 1}}))
    aDebugging_Print(aDEBUG_SERVER, "Reply account to the broker dropped\n");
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
    server->brokerActor.reset(zactor_new(sBrokerActor, server));
    if (!server->beacon) server->discovery.reset(zactor_new(sDiscoveryActor, server));
    ok = server->brokerActor && (server->beacon || server->discovery);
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
    server->brokerActor.reset();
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
    s->brokerActor.reset();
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
  if (!server->brokerActor) return aErrNotReady;
  return aServerActor_Send(server->brokerActor.get(), aServerActorCommand::Flush) == 0 ? aErrNone
                                                                                       : aErrIO;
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
