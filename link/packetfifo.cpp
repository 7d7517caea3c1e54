#include "link/packetfifo.h"

#include "link/aThreadAnnotations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct aPacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
typedef std::unique_ptr<aPacket, aPacketDeleter> PacketPtr;

struct SerialPacket {
  PacketPtr packet;
  uint64_t id;
};

class packetFifo {
public:
  Mutex mutex;
  std::deque<SerialPacket> queue GUARDED_BY(mutex);
  std::condition_variable cv;
  std::atomic<bool> alive{true};
  std::atomic<uint64_t> windowStart{0}; // id of the front entry, or the next id when empty
  std::atomic<uint64_t> nextId{0};

  void clearAndSyncWindow() REQUIRES(mutex) {
    queue.clear();
    windowStart = nextId.load();
  }
  void syncWindow() REQUIRES(mutex) {
    windowStart = queue.empty() ? nextId.load() : queue.front().id;
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator first,
                          std::deque<SerialPacket>::iterator last) REQUIRES(mutex) {
    queue.erase(first, last);
    syncWindow();
  }

  // Hands the entry's packet to the caller and removes the entry; on a failed copy the entry
  // stays.
  aPacket* take(std::deque<SerialPacket>::iterator entry) REQUIRES(mutex) {
    aPacket* copy = aPacket_Copy(entry->packet.get());
    if (copy) eraseAndSyncWindow(entry, std::next(entry));
    return copy;
  }
};

typedef std::shared_ptr<packetFifo> FifoPtr;

// The queues by handle. Built on first use and never destroyed, so that threads still
// running at process exit find it.
struct FifoRegistry {
  Mutex mutex;
  std::map<aPacketFifoHandle, FifoPtr> fifos GUARDED_BY(mutex);
};

FifoRegistry& sFifoRegistry() {
  static FifoRegistry* registry = new FifoRegistry;
  return *registry;
}

std::atomic<uint64_t> sNextHandle{1};

FifoPtr sLookup(aPacketFifoHandle handle) {
  if (handle == 0) return nullptr;
  FifoRegistry& r = sFifoRegistry();
  MutexLock lock(r.mutex);
  auto found = r.fifos.find(handle);
  return found == r.fifos.end() ? nullptr : found->second;
}

// A time-out too large for the clock (ULONG_MAX, say) waits for a year instead of
// overflowing into a deadline in the past.
std::chrono::steady_clock::time_point sDeadline(unsigned long timeout_ms) {
  constexpr unsigned long kLongest = 365ul * 24 * 3600 * 1000;
  const unsigned long ms = timeout_ms < kLongest ? timeout_ms : kLongest;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

} // namespace

aPacketFifoHandle aPacketFifo_Create(void) {
  try {
    auto fifo = std::make_shared<packetFifo>();
    FifoRegistry& r = sFifoRegistry();
    MutexLock lock(r.mutex);
    aPacketFifoHandle handle = 0;
    while (handle == 0)
      handle = sNextHandle++;
    r.fifos.emplace(handle, std::move(fifo));
    return handle;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_Destroy(aPacketFifoHandle* handle) {
  if (!handle) return aErrParam;
  try {
    FifoPtr fifo;
    {
      FifoRegistry& r = sFifoRegistry();
      MutexLock lock(r.mutex);
      auto found = *handle ? r.fifos.find(*handle) : r.fifos.end();
      if (found == r.fifos.end()) return aErrNotFound;
      fifo = std::move(found->second);
      r.fifos.erase(found);
    }
    *handle = 0;
    {
      MutexLock lock(fifo->mutex);
      fifo->clearAndSyncWindow();
      fifo->alive = false;
    }
    fifo->cv.notify_all();
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

size_t aPacketFifo_GetLength(aPacketFifoHandle handle) {
  try {
    FifoPtr fifo = sLookup(handle);
    if (!fifo) return 0;
    MutexLock lock(fifo->mutex);
    return fifo->queue.size();
  } catch (...) {
    return 0;
  }
}

namespace {

// Appends a copy; a full queue either refuses the newcomer (keeping what it holds) or, with
// `makeRoom`, drops its oldest entries for it.
aErr sPut(aPacketFifoHandle handle, const aPacket* packet, bool makeRoom, size_t* dropped) {
  if (dropped) *dropped = 0;
  try {
    FifoPtr fifo = sLookup(handle);
    if (!fifo || !aPacket_IsValid(packet)) return aErrParam;
    {
      MutexLock lock(fifo->mutex);
      const uint64_t id = fifo->nextId++; // consumed even when the put fails
      if (fifo->queue.size() >= aPACKETFIFO_CAPACITY && !makeRoom) return aErrOverrun;
      PacketPtr copy(aPacket_Copy(packet));
      if (!copy) return aErrParam;
      size_t gone = 0;
      while (fifo->queue.size() >= aPACKETFIFO_CAPACITY) {
        fifo->queue.pop_front();
        ++gone;
      }
      fifo->queue.push_back(SerialPacket{std::move(copy), id});
      fifo->syncWindow();
      if (dropped) *dropped = gone;
    }
    fifo->cv.notify_all();
    return aErrNone;
  } catch (...) {
    return aErrResource;
  }
}

} // namespace

aErr aPacketFifo_Put(aPacketFifoHandle handle, const aPacket* packet) {
  // A full queue refuses the newcomer and keeps what it holds: the caller learns that the
  // packet was not queued, and nothing already queued is lost.
  return sPut(handle, packet, false, nullptr);
}

aErr aPacketFifo_PutMakingRoom(aPacketFifoHandle handle, const aPacket* packet, size_t* dropped) {
  return sPut(handle, packet, true, dropped);
}

aPacket* aPacketFifo_Get(aPacketFifoHandle handle) {
  return aPacketFifo_Await(handle, 0);
}

aPacket* aPacketFifo_Await(aPacketFifoHandle handle, unsigned long timeout_ms) {
  try {
    FifoPtr fifo = sLookup(handle);
    if (!fifo) return nullptr;
    const auto deadline = sDeadline(timeout_ms);
    MutexLock lock(fifo->mutex);
    // Without a time-out the queue is looked at once: a wait on the condition variable with
    // a deadline already past would still cost system calls.
    if (timeout_ms > 0)
      while (fifo->queue.empty() && fifo->alive)
        if (lock.waitUntil(fifo->cv, deadline) == std::cv_status::timeout) break;
    if (!fifo->alive || fifo->queue.empty()) return nullptr;
    return fifo->take(fifo->queue.begin());
  } catch (...) {
    return nullptr;
  }
}

aPacket* aPacketFifo_GetFirst(aPacketFifoHandle handle, aPacketFilter filter,
                              const void* reference) {
  return aPacketFifo_AwaitFirst(handle, filter, reference, 0);
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle handle, aPacketFilter filter,
                                const void* reference, unsigned long timeout_ms) {
  if (!filter) return nullptr;
  try {
    FifoPtr fifo = sLookup(handle);
    if (!fifo) return nullptr;
    const auto deadline = sDeadline(timeout_ms);
    MutexLock lock(fifo->mutex);
    // Entries with an id below `unseen` have been shown to the filter in this call. Starting
    // at the window start, every entry already queued is tested on the first scan; ids only
    // rise, so later scans look at new arrivals only.
    uint64_t unseen = fifo->windowStart.load();
    std::deque<SerialPacket>::iterator accepted;
    bool found = false;
    auto scan = [&]() REQUIRES(fifo->mutex) {
      if (!fifo->alive) return true;
      for (auto entry = fifo->queue.begin(); entry != fifo->queue.end(); ++entry) {
        if (entry->id < unseen) continue;
        unseen = entry->id + 1;
        if (filter(entry->packet.get(), reference)) {
          accepted = entry;
          found = true;
          return true;
        }
      }
      return false;
    };
    if (timeout_ms > 0) {
      // As a predicate wait: a last scan after the time-out.
      while (!scan())
        if (lock.waitUntil(fifo->cv, deadline) == std::cv_status::timeout) {
          scan();
          break;
        }
    } else {
      scan();
    }
    if (!fifo->alive || !found) return nullptr;
    return fifo->take(accepted);
  } catch (...) {
    return nullptr;
  }
}

size_t aPacketFifo_DrainPackets(aPacketFifoHandle handle, aPacketFilter filter,
                                const void* reference) {
  if (!filter) return 0;
  try {
    FifoPtr fifo = sLookup(handle);
    if (!fifo) return 0;
    MutexLock lock(fifo->mutex);
    const size_t before = fifo->queue.size();
    auto tail = std::stable_partition(
        fifo->queue.begin(), fifo->queue.end(),
        [&](const SerialPacket& entry) { return !filter(entry.packet.get(), reference); });
    fifo->eraseAndSyncWindow(tail, fifo->queue.end());
    return before - fifo->queue.size();
  } catch (...) {
    return 0;
  }
}
