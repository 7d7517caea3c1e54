#pragma once
// Scope ownership of CZMQ handles: each smart pointer destroys its handle with the matching
// CZMQ destructor when it goes out of scope.

#include <czmq.h>

#include <memory>
#include <mutex>

struct aZsockDeleter {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
struct aZactorDeleter {
  void operator()(zactor_t* actor) const { zactor_destroy(&actor); }
};
struct aZpollerDeleter {
  void operator()(zpoller_t* poller) const { zpoller_destroy(&poller); }
};
struct aZmsgDeleter {
  void operator()(zmsg_t* message) const { zmsg_destroy(&message); }
};
struct aZframeDeleter {
  void operator()(zframe_t* frame) const { zframe_destroy(&frame); }
};
struct aZstrDeleter {
  void operator()(char* text) const { zstr_free(&text); }
};

typedef std::unique_ptr<zsock_t, aZsockDeleter> aZsockPtr;
typedef std::unique_ptr<zactor_t, aZactorDeleter> aZactorPtr;
typedef std::unique_ptr<zpoller_t, aZpollerDeleter> aZpollerPtr;
typedef std::unique_ptr<zmsg_t, aZmsgDeleter> aZmsgPtr;
typedef std::unique_ptr<zframe_t, aZframeDeleter> aZframePtr;
typedef std::unique_ptr<char, aZstrDeleter> aZstrPtr;

// CZMQ installs its own SIGINT and SIGTERM handlers on first use, which would keep Ctrl+C
// from ending a program that merely uses a networked link. Called before any CZMQ object is
// made, this keeps the process's own handling.
inline void aZeroMQ_KeepSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}
