#include "link/aStream_ZeroMQClient.h"

#include "link/aDebugging.h"
#include "link/aServer_ZeroMQ.h"
#include "link/aZeroMQHandles.h"
#include "link/zBeaconInterface.h"
#include "link/unix_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace {

constexpr int sGET_WAIT_MS = 1000; // a get waits this long for the next frame
constexpr int sPOLL_MS = 1000;

// The client transport. The client broker actor owns `server` and the actor ends of both
// pairs; the link's in-pipe (the only reader) uses `inUser`, `poller` and the frame in hand;
// the link's writers, which the engine serialises, use `outUser`.
struct ClientStream {
  aZsockPtr server;            // DEALER connected to the link server
  aZsockPtr outUser, outActor; // outgoing pair: writes go in at outUser
  aZsockPtr inActor, inUser;   // incoming pair: frames from the server come out at inUser
  aZpollerPtr poller;          // on inUser
  aZactorPtr actor;
  std::vector<uint8_t> frame; // the frame being handed out byte by byte
  size_t position = 0;
};

// Moves one frame from `from` to `to`; a frame that cannot be passed on is dropped.
void sForward(zsock_t* from, zsock_t* to, const char* what) {
  aZframePtr frame(zframe_recv(from));
  if (!frame) return;
  if (aZeroMQ_SendParts(to, {{zframe_data(frame.get()), zframe_size(frame.get())}}) != 0)
    aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream: frame %s dropped\n", what);
}

void sClientActor(zsock_t* pipe, void* argument) {
  ClientStream* client = static_cast<ClientStream*>(argument);
  zsock_signal(pipe, 0);
  zmq_pollitem_t items[3] = {
      {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(client->server.get()), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(client->outActor.get()), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    if (zsys_interrupted) {
      // Ctrl+C caught by the messaging library's handler: let the process have it.
      std::signal(SIGINT, SIG_DFL);
      std::raise(SIGINT);
      break;
    }
    if (zmq_poll(items, 3, sPOLL_MS) < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) break; // any message on the pipe ends the actor
    if (items[1].revents & ZMQ_POLLIN) sForward(client->server.get(), client->inActor.get(), "in");
    if (items[2].revents & ZMQ_POLLIN)
      sForward(client->outActor.get(), client->server.get(), "out");
  }
}

aErr sGet(char* byte, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  while (client->position >= client->frame.size()) {
    if (!zpoller_wait(client->poller.get(), sGET_WAIT_MS)) return aErrNotReady;
    aZframePtr frame(zframe_recv(client->inUser.get()));
    if (!frame) return aErrNotReady;
    // A frame is handed out only when it is whole packets: a length byte that overstates
    // the frame would leave the link engine's assembler waiting inside the next frame.
    std::vector<aPacket> packets;
    if (aServer_FrameToPackets(zframe_data(frame.get()), zframe_size(frame.get()), &packets) !=
        aErrNone) {
      aDebugging_Print(aDEBUG_CLIENTSTREAM, "Bad content packet: dSize: %d\n",
                       static_cast<int>(zframe_size(frame.get())));
      continue;
    }
    client->frame.assign(zframe_data(frame.get()),
                         zframe_data(frame.get()) + zframe_size(frame.get()));
    client->position = 0;
  }
  *byte = static_cast<char>(client->frame[client->position++]);
  if (client->position >= client->frame.size()) {
    client->frame.clear();
    client->position = 0;
  }
  return aErrNone;
}

aErr sPut(const char*, void*) {
  return aErrUnimplemented;
}

aErr sWrite(const char* data, size_t length, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  if (aZeroMQ_SendParts(client->outUser.get(), {{data, length}}) != 0) {
    aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream: write of %zu bytes failed\n", length);
    return aErrWrite;
  }
  return aErrNone;
}

aErr sDelete(void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  client->actor.reset(); // signalled and awaited before its sockets go
  delete client;
  return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  aZeroMQ_KeepSignalHandlers(); // keep the process's own signal handling
  std::unique_ptr<ClientStream> client(new (std::nothrow) ClientStream);
  if (!client) return aErrMemory;
  client->server.reset(zsock_new(ZMQ_DEALER));
  if (!client->server) return aErrMemory;
  char dotted[INET_ADDRSTRLEN] = {};
  aDiscovery_ConvertIPv4Interface(address, dotted, sizeof dotted);
  if (zsock_connect(client->server.get(), "tcp://%s:%d", dotted, port) != 0) {
    aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream: cannot connect to %s:%u\n", dotted, port);
    return aErrConnection;
  }
  if (!aZeroMQ_MakePair(&client->outActor, &client->outUser) ||
      !aZeroMQ_MakePair(&client->inUser, &client->inActor))
    return aErrMemory;
  client->poller.reset(zpoller_new(client->inUser.get(), NULL));
  if (!client->poller) return aErrMemory;
  zpoller_set_nonstop(client->poller.get(), true);
  client->actor.reset(zactor_new(sClientActor, client.get()));
  if (!client->actor) return aErrMemory;
  aStreamRef made = aStream_Create(sGet, sPut, sWrite, sDelete, client.get());
  if (!made) return aErrMemory; // the actor and sockets go with `client`
  client.release();
  *stream = made;
  aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream to %s:%u\n", dotted, port);
  return aErrNone;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define aZEROMQ_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(aZEROMQ_TSAN)
// libzmq is not built with the thread sanitizer: it hands messages and endpoint texts between
// its own threads through lock-free queues the sanitizer cannot see, and so reports that
// memory as raced. Reports with libzmq in a stack are silenced; everything else still counts.
// For the same reason the beacon interface setting looks raced: a beacon reads it while it is
// configured, and the setting is put back only after the beacon's answer to that has come
// over its pipe, an order the sanitizer cannot see.
// CZMQ's actors hand beacon frames to our threads the same way. This is the one definition
// of the hook in the process: the file is linked into every program that makes links.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\nrace:libczmq.so\nrace:zsys_set_interface\n";
}
#endif
