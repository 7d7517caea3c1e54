#pragma once
/// @file
/// Scope ownership of CZMQ handles: each smart pointer destroys its handle with the matching
/// CZMQ destructor when it goes out of scope. Also the socket routines that the link server
/// and its client stream share.

#include "link/unix_time.h"

#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

/// Destroys a CZMQ socket with zsock_destroy().
struct aZsockDeleter {
  /** Destroys the socket. @param socket the handle; may be null. */
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
/// Destroys a CZMQ actor with zactor_destroy().
struct aZactorDeleter {
  /** Destroys the actor. @param actor the handle; may be null. */
  void operator()(zactor_t* actor) const { zactor_destroy(&actor); }
};
/// Destroys a CZMQ poller with zpoller_destroy().
struct aZpollerDeleter {
  /** Destroys the poller. @param poller the handle; may be null. */
  void operator()(zpoller_t* poller) const { zpoller_destroy(&poller); }
};
/// Destroys a CZMQ message with zmsg_destroy().
struct aZmsgDeleter {
  /** Destroys the message. @param message the handle; may be null. */
  void operator()(zmsg_t* message) const { zmsg_destroy(&message); }
};
/// Destroys a CZMQ frame with zframe_destroy().
struct aZframeDeleter {
  /** Destroys the frame. @param frame the handle; may be null. */
  void operator()(zframe_t* frame) const { zframe_destroy(&frame); }
};
/// Destroys a CZMQ text with zstr_free().
struct aZstrDeleter {
  /** Destroys the text. @param text the handle; may be null. */
  void operator()(char* text) const { zstr_free(&text); }
};

typedef std::unique_ptr<zsock_t, aZsockDeleter> aZsockPtr;       ///< a CZMQ socket owned by scope
typedef std::unique_ptr<zactor_t, aZactorDeleter> aZactorPtr;    ///< a CZMQ actor owned by scope
typedef std::unique_ptr<zpoller_t, aZpollerDeleter> aZpollerPtr; ///< a CZMQ poller owned by scope
typedef std::unique_ptr<zmsg_t, aZmsgDeleter> aZmsgPtr;          ///< a CZMQ message owned by scope
typedef std::unique_ptr<zframe_t, aZframeDeleter> aZframePtr;    ///< a CZMQ frame owned by scope
typedef std::unique_ptr<char, aZstrDeleter> aZstrPtr;            ///< a CZMQ text owned by scope

/// CZMQ installs its own SIGINT and SIGTERM handlers on first use, which would keep Ctrl+C
/// from ending a program that merely uses a networked link. Called before any CZMQ object is
/// made, this keeps the process's own handling.
inline void aZeroMQ_KeepSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

/// Sends that find no room in a socket are tried this often, 1 ms apart.
constexpr int aZEROMQ_SEND_ATTEMPTS = 100;

/// Sends the parts as one message without ever blocking the sender: a socket without room
/// is retried `attempts` times, 1 ms apart (about 100 ms by default). 0 on success, else the
/// errno of the failure (EHOSTUNREACH: a ROUTER no longer knows the identity the message is
/// addressed to).
inline int aZeroMQ_SendParts(zsock_t* socket,
                             std::initializer_list<std::pair<const void*, size_t>> parts,
                             int attempts = aZEROMQ_SEND_ATTEMPTS) {
  void* handle = zsock_resolve(socket);
  size_t index = 0;
  for (const auto& part : parts) {
    const int more = ++index < parts.size() ? ZMQ_SNDMORE : 0;
    int attempt = 0;
    while (zmq_send(handle, part.first, part.second, more | ZMQ_DONTWAIT) < 0) {
      const int err = zmq_errno();
      // Only the first part can fail for want of room: a message is taken whole or not at all.
      if (err != EAGAIN || index > 1 || ++attempt >= attempts) return err;
      aTime_MSSleep(1);
    }
  }
  return 0;
}

/// A DEALER pair between two threads of this process: `bound` and `connected` meet on an
/// in-process endpoint of their own, which no other process can reach (nothing listens on a
/// port for it).
inline bool aZeroMQ_MakePair(aZsockPtr* bound, aZsockPtr* connected) {
  static std::atomic<unsigned long> pairs{0};
  bound->reset(zsock_new(ZMQ_DEALER));
  connected->reset(zsock_new(ZMQ_DEALER));
  if (!*bound || !*connected) return false;
  const unsigned long number = pairs++;
  return zsock_bind(bound->get(), "inproc://tessarine-pair-%lu", number) == 0 &&
         zsock_connect(connected->get(), "inproc://tessarine-pair-%lu", number) == 0;
}
