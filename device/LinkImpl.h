// The private record of Link, shared by the connection code (Link.cpp) and the stream code
// (LinkStream.cpp). Not part of the library's interface.
#pragma once

#include "device/Link.h"
#include "device/LocklessQueue_SPSC.h"
#include "link/aLink.h"
#include "link/aLogger.h"
#include "link/aThreadAnnotations.h"

#include <future>
#include <map>
#include <string>
#include <thread>

namespace Merovant {
namespace Tessarine {

struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false; // a value arrived and has not been read yet
  Link::StreamCallback callback;
  void* reference = nullptr;
  uint32_t value = 0;
};

// A callback to run on the worker, with its own copy of the packet.
struct asyncPacket {
  Link::StreamCallback callback;
  void* reference = nullptr;
  aPacket* packet = nullptr;
};

struct Link::impl {
  static constexpr uint16_t STREAM_QUEUE_SLOTS = 500;

  explicit impl(Link* owner_, const char* name_);
  ~impl();

  // Connection helpers (Link.cpp). Caller threads only.
  aErr linkCreateHelper();
  aErr connectHelper();
  aErr waitForLink(unsigned polls);
  aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
  void stopPacketLog();

  // Stream machinery (LinkStream.cpp).
  aErr installStreamFilter(bool install);
  void detachStreamFilter();
  void stopWorker();
  void handleStreamPacket(const aPacket* packet) EXCLUDES(streamMutex); // engine in-pipe thread
  void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) REQUIRES(streamMutex);
  static void asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stop);

  Link* owner;
  // Fields below up to the stream state are used by caller threads only.
  aLinkRef linkId = 0;
  aLinkRef currentLinkId = 0; // the link shared when connecting through another Link
  aLoggerRef packetLogger = nullptr;
  aLinkRef packetLoggerLink = 0; // the link the logger reads
  aOrbitConfig config;
  aOrbitKeys keys; // served or reached beyond the loopback
  std::string name;
  linkSpec* spec = nullptr;

  // Stream state. streamMutex guards streamTable; the queue has one producer (the engine's
  // in-pipe thread, through the stream filter) and one consumer (the worker). The worker,
  // its stop signal and streamLinkId are touched by caller threads only.
  Mutex streamMutex;
  std::map<uint64_t, StreamEntry> streamTable GUARDED_BY(streamMutex);
  LocklessQueue_SPSC<asyncPacket> callbackQueue{STREAM_QUEUE_SLOTS};
  std::thread worker;
  std::promise<void> stopSignal;
  aLinkRef streamLinkId = 0; // the engine link the stream filter is attached to; 0: none
};

} // namespace Tessarine
} // namespace Merovant
