#include "link/aStream_ZeroMQClient.h"

#include "link/aDebugging.h"
#include "link/aServer_ZeroMQ.h"
#include "link/aZeroMQHandles.h"
#include "link/zBeaconInterface.h"
#include "link/unix_time.h"

#include "link/aThreadAnnotations.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int sGET_WAIT_MS = 1000; // a get waits this long for the next frame

// The client transport: one DEALER connected to the server, used by the link's in-pipe (the
// only reader) and by the link's writers, which the engine serialises, without a thread of
// its own in between. A ZeroMQ socket may change threads but not be used by two at once:
// `socketLock` is held around every call on it. The reader sleeps in poll() on the socket's
// notification descriptor without the lock; as a writer's call on the socket may take that
// notification, a writer that then finds input waiting wakes the reader through `wakeFd`.
struct ClientStream {
  ~ClientStream() {
    if (wakeFd >= 0) close(wakeFd);
  }
  Mutex socketLock;
  aZsockPtr server;           // DEALER connected to the link server; calls on it under socketLock
  int socketFd = -1;          // the socket's notification descriptor
  int wakeFd = -1;            // eventfd: a writer saw input for the reader
  std::vector<uint8_t> frame; // the frame being handed out byte by byte (in-pipe only)
  size_t position = 0;
};

// Tells the reader that input is waiting when a writer's call may have taken the socket's
// notification.
void sWakeReader(ClientStream* client) {
  const uint64_t one = 1;
  if (write(client->wakeFd, &one, sizeof one) < 0) {
    // The counter is full: the reader is woken anyway.
  }
}

bool sInputWaiting(ClientStream* client) REQUIRES(client->socketLock) {
  return (zsock_events(client->server.get()) & ZMQ_POLLIN) != 0;
}

// Takes the next whole frame from the server into client->frame; false after `waitMs`
// without one.
bool sReceiveFrame(ClientStream* client, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    bool waiting = false;
    {
      MutexLock lock(client->socketLock);
      zmq_msg_t message;
      zmq_msg_init(&message);
      if (zmq_msg_recv(&message, zsock_resolve(client->server.get()), ZMQ_DONTWAIT) >= 0) {
        const uint8_t* data = static_cast<const uint8_t*>(zmq_msg_data(&message));
        const size_t size = zmq_msg_size(&message);
        const bool more = zmq_msg_more(&message) != 0;
        // A frame is handed out only when it is whole packets: a length byte that
        // overstates the frame would leave the link engine's assembler waiting inside the
        // next frame.
        std::vector<aPacket> packets;
        const bool good = !more && aServer_FrameToPackets(data, size, &packets) == aErrNone;
        if (good) {
          client->frame.assign(data, data + size);
          client->position = 0;
        } else {
          aDebugging_Print(aDEBUG_CLIENTSTREAM, "Bad content packet: dSize: %d\n",
                           static_cast<int>(size));
        }
        zmq_msg_close(&message);
        // The rest of a message of several parts (the server sends none) goes with it.
        while (more && zsock_rcvmore(client->server.get()) && zmq_msg_init(&message) == 0 &&
               zmq_msg_recv(&message, zsock_resolve(client->server.get()), ZMQ_DONTWAIT) >= 0)
          zmq_msg_close(&message);
        if (good) return true;
        continue;
      }
      zmq_msg_close(&message);
      waiting = sInputWaiting(client);
    }
    if (waiting) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{client->socketFd, POLLIN, 0}, {client->wakeFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count = 0;
      if (read(client->wakeFd, &count, sizeof count) < 0) {
        // Another wake-up took it first.
      }
    }
  }
}

aErr sGet(char* byte, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  if (client->position >= client->frame.size() && !sReceiveFrame(client, sGET_WAIT_MS))
    return aErrNotReady;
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

// One call is one frame. A socket without room is tried again for about 100 ms, 1 ms apart,
// without holding it meanwhile.
aErr sWrite(const char* data, size_t length, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  for (int attempt = 0; attempt < aZEROMQ_SEND_ATTEMPTS; ++attempt) {
    if (attempt) aTime_MSSleep(1);
    int err = 0;
    bool waiting = false;
    {
      MutexLock lock(client->socketLock);
      if (zmq_send(zsock_resolve(client->server.get()), data, length, ZMQ_DONTWAIT) < 0)
        err = zmq_errno();
      waiting = sInputWaiting(client);
    }
    if (waiting) sWakeReader(client);
    if (err == 0) return aErrNone;
    if (err != EAGAIN) break;
  }
  aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream: write of %zu bytes failed\n", length);
  return aErrWrite;
}

aErr sDelete(void* reference) {
  delete static_cast<ClientStream*>(reference); // the link's threads have ended
  return aErrNone;
}

} // namespace

namespace {

std::string sEndpoint(uint32_t address, uint16_t port) {
  char dotted[INET_ADDRSTRLEN] = {};
  aDiscovery_ConvertIPv4Interface(address, dotted, sizeof dotted);
  return "tcp://" + std::string(dotted) + ":" + std::to_string(port);
}

// Applies the client's key pair and the server's public key to the socket.
aErr sApplyKeys(zsock_t* socket, const aClientKeys* keys) {
  if (!keys) return aErrParam;
  zcert_t* own = nullptr;
  zcert_t* server = nullptr;
  aErr err = aServerAuth_LoadCertificate(keys->certificate, true, &own);
  if (err == aErrNone) err = aServerAuth_LoadCertificate(keys->serverCertificate, false, &server);
  if (err == aErrNone) {
    zcert_apply(own, socket);
    zsock_set_curve_serverkey(socket, zcert_public_txt(server));
  }
  if (own) zcert_destroy(&own);
  if (server) zcert_destroy(&server);
  return err;
}

} // namespace

aErr aStream_CreateClientAt(const char* endpoint, const aClientKeys* keys, aStreamRef* stream) {
  if (!stream || !endpoint) return aErrParam;
  *stream = nullptr;
  aZeroMQ_KeepSignalHandlers(); // keep the process's own signal handling
  std::unique_ptr<ClientStream> client(new (std::nothrow) ClientStream);
  if (!client) return aErrMemory;
  client->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  client->server.reset(zsock_new(ZMQ_DEALER));
  if (!client->server || client->wakeFd < 0) return aErrMemory;
  // A server's frames are at most one batch: a longer one ends the connection inside
  // ZeroMQ rather than taking memory here.
  zsock_set_maxmsgsize(client->server.get(), static_cast<int>(aSERVER_FRAME_HARD_LIMIT));
  if (keys) {
    const aErr err = sApplyKeys(client->server.get(), keys);
    if (err != aErrNone) {
      aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream: keys for %s refused: %s\n", endpoint,
                       aError_GetErrorText(err));
      return err;
    }
  }
  client->socketFd = zsock_fd(client->server.get());
  if (zsock_connect(client->server.get(), "%s", endpoint) != 0) {
    aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream: cannot connect to %s\n", endpoint);
    return aErrConnection;
  }
  aStreamRef made = aStream_Create(sGet, sPut, sWrite, sDelete, client.get());
  if (!made) return aErrMemory; // the socket goes with `client`
  client.release();
  *stream = made;
  aDebugging_Print(aDEBUG_CLIENTSTREAM, "client stream to %s\n", endpoint);
  return aErrNone;
}

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
  return aStream_CreateClientAt(sEndpoint(address, port).c_str(), nullptr, stream);
}

aErr aStream_CreateSecureClient(uint32_t address, uint16_t port, const aClientKeys* keys,
                                aStreamRef* stream) {
  if (!keys) return aErrParam;
  return aStream_CreateClientAt(sEndpoint(address, port).c_str(), keys, stream);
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
// Files that use ZeroMQ or CZMQ without the client stream refer to
// aZeroMQ_TsanHooksLinked, so that a static link takes this file, and the hook, with them.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\nrace:libczmq.so\nrace:zsys_set_interface\n";
}
extern "C" void aZeroMQ_TsanHooksLinked(void) {}
#endif
