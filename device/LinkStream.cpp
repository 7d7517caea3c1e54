// Streamed values of a Link: the stream table and its cache of last values, the filter the
// engine's in-pipe thread runs for every incoming packet, the callback queue and worker, and
// the registration of streams with the module.
#include "device/Link.h"

#include "device/LinkImpl.h"
#include "link/unix_time.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace Merovant {
namespace Tessarine {

namespace {

// Command number of the stream requests that registerStreamCallback and isLinkStreaming send to
// the module.
constexpr uint8_t cmdSTREAM = 0x5D;
constexpr uint8_t sSTREAM_ENABLE = 0x81;
constexpr uint8_t sSTREAM_DISABLE = 0x82;
constexpr uint8_t sSTREAM_STATE = 0x41;
// A key element equal to sWILD matches any value in that position, both in the table lookups and
// in filterActiveStreamKeys.
constexpr uint8_t sWILD = Link::STREAM_WILDCARD;

// The engine link has one user filter. Several Links may share an engine link (a routed
// module shares its router's), so the filter installed on an engine link is this
// dispatcher, which offers each packet to every Link attached to that engine link; its
// reference is the link id itself, so nothing it points to can go away under it.
//
// attachMutex serialises attaching, detaching and the engine filter installs that go with
// them; linksMutex guards `links` and is held while a packet is offered, so that a Link
// detached from the dispatcher is never called again once detaching has returned. The
// engine calls the dispatcher with its own filter lock held; linksMutex is never held
// while the engine is called.
struct StreamDispatcher {
  // Attaching and detaching take attachMutex first and linksMutex inside it, never the other way
  // round.
  Mutex attachMutex ACQUIRED_BEFORE(linksMutex);
  Mutex linksMutex;
  std::map<aLinkRef, std::vector<Link::impl*>> links GUARDED_BY(linksMutex);
};

// Made once and never freed: engine threads may still call in while the process exits.
StreamDispatcher& sDispatcher() {
  // The function-local static is initialised once even if several threads get here first at the
  // same time.
  static StreamDispatcher* dispatcher = new StreamDispatcher;
  return *dispatcher;
}

// Non-stream packets are refused before any lock is taken. The reference is turned back into the
// engine link id, and each Link attached to that id sees the packet in attach order. Returns true
// only for a stream packet with at least one attached Link.
bool sDispatchStreamPacket(const aPacket* packet, void* reference) {
  Link::STREAM_PACKET type = Link::STREAM_PACKET_NONE;
  Link::getStreamPacketType(packet, &type);
  if (type == Link::STREAM_PACKET_NONE) return false;
  const aLinkRef id = static_cast<aLinkRef>(reinterpret_cast<uintptr_t>(reference));
  StreamDispatcher& dispatcher = sDispatcher();
  MutexLock lock(dispatcher.linksMutex);
  auto found = dispatcher.links.find(id);
  if (found == dispatcher.links.end()) return false;
  for (Link::impl* link : found->second)
    link->handleStreamPacket(packet);
  return true;
}

// The 15 wildcard combinations of command, option, index and subindex, as bit sets
// (1 index, 2 option, 4 command, 8 subindex), in the order they are looked up.
constexpr uint8_t sWILDCARD_SETS[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Gives the full data size of each sample type, or 0 for types that are not samples. The size is
// the header (command, option, index, type, plus a subindex byte for subindex types), an 8-byte
// timestamp, the value and a trailing zero byte. For example, SHORT_SUBINDEX is 5 + 8 + 2 + 1 =
// 16.
size_t sSampleLength(Link::STREAM_PACKET type) {
  switch (type) {
  case Link::STREAM_PACKET_BYTE:
    return 14;
  case Link::STREAM_PACKET_SHORT:
  case Link::STREAM_PACKET_BYTE_SUBINDEX:
    return 15;
  case Link::STREAM_PACKET_SHORT_SUBINDEX:
    return 16;
  case Link::STREAM_PACKET_INT:
    return 17;
  case Link::STREAM_PACKET_INT_SUBINDEX:
    return 18;
  default:
    return 0;
  }
}

// The default of 4 covers INT and INT_SUBINDEX. getStreamSample calls this only after the size
// check has passed.
size_t sValueWidth(Link::STREAM_PACKET type) {
  switch (type) {
  case Link::STREAM_PACKET_BYTE:
  case Link::STREAM_PACKET_BYTE_SUBINDEX:
    return 1;
  case Link::STREAM_PACKET_SHORT:
  case Link::STREAM_PACKET_SHORT_SUBINDEX:
    return 2;
  default:
    return 4;
  }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Keys and packets

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  // Index fills bits 0-7, option 8-15, command 16-23, module 24-31 and subindex 32-39. For
  // example, module 6, command 3, option 1, index 0 and subindex 2 give 0x206030100.
  return (static_cast<uint64_t>(subindex) << 32) | (static_cast<uint64_t>(module) << 24) |
         (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) | index;
}

// Reverses createStreamKey. An unknown selector yields 0.
uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t selector) {
  switch (selector) {
  case STREAM_KEY_MODULE:
    return static_cast<uint8_t>(key >> 24);
  case STREAM_KEY_COMMAND:
    return static_cast<uint8_t>(key >> 16);
  case STREAM_KEY_OPTION:
    return static_cast<uint8_t>(key >> 8);
  case STREAM_KEY_INDEX:
    return static_cast<uint8_t>(key);
  case STREAM_KEY_SUBINDEX:
    return static_cast<uint8_t>(key >> 32);
  default:
    return 0;
  }
}

// Null outputs are skipped, so a caller can ask for one half only.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low) *low = static_cast<uint32_t>(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet) {
  return aUEI_isStreamPacket(packet);
}

// A non-stream packet gives NONE with aErrNone, so callers test the type and not the error. A
// nonzero last byte marks a BYTES packet. Otherwise data[3] is taken as the type only when it is
// in the range 1..7, and anything else stays NONE.
aErr Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
  if (!type) return aErrParam;
  *type = STREAM_PACKET_NONE;
  if (!aUEI_isStreamPacket(packet)) return aErrNone;
  if (packet->data[packet->dataSize - 1] != 0)
    *type = STREAM_PACKET_BYTES;
  else if (packet->data[3] >= 1 && packet->data[3] <= 7)
    *type = static_cast<STREAM_PACKET>(packet->data[3]);
  return aErrNone;
}

// Relies on the subindex types forming one contiguous enum range.
bool Link::isSubindexType(STREAM_PACKET type) {
  return type >= STREAM_PACKET_BYTE_SUBINDEX && type <= STREAM_PACKET_INT_SUBINDEX;
}

bool Link::isStreamSample(const aPacket* packet) {
  return getStreamSample(packet, nullptr, nullptr, nullptr) == aErrNone;
}

// Any output may be null; isStreamSample passes all three as null to test the shape only.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  STREAM_PACKET type = STREAM_PACKET_NONE;
  getStreamPacketType(packet, &type);
  if (type == STREAM_PACKET_NONE) return aErrPacket;
  if (type == STREAM_PACKET_BYTES) return aErrSize;
  // A sample whose size differs from its type's expected length is rejected as aErrPacket.
  if (packet->dataSize != sSampleLength(type)) return aErrPacket;
  // The timestamp starts after the header (at 5 when there is a subindex byte) as two 32-bit
  // halves, high half first.
  const uint8_t* at = packet->data + (isSubindexType(type) ? 5 : 4);
  const uint64_t high = aUEI_RetrieveInt(at);
  const uint64_t low = aUEI_RetrieveInt(at + 4);
  uint32_t v = 0;
  // Value bytes are read most significant first. For example, a SHORT with bytes 0x01 0x02 gives
  // 258.
  for (size_t i = 0; i < sValueWidth(type); ++i)
    v = (v << 8) | at[8 + i];
  if (timestamp) *timestamp = (high << 32) | low;
  if (value) *value = v;
  if (subindex) *subindex = isSubindexType(type) ? packet->data[4] : 0;
  return aErrNone;
}

// ---------------------------------------------------------------------------------------
// Filter, queue and worker

void Link::impl::handleStreamPacket(const aPacket* packet) {
  // Runs for each Link attached to the engine link, with the dispatcher's linksMutex held, so it
  // must not call back into attaching or detaching.
  STREAM_PACKET type = STREAM_PACKET_NONE;
  getStreamPacketType(packet, &type);
  if (type == STREAM_PACKET_NONE) return;
  const uint8_t module = packet->address;
  const uint8_t command = packet->data[0];
  // Option and index are masked, so the key built from them compares against keys registered with
  // plain option and index values.
  const uint8_t option = packet->data[1] & aUEI_OPTION_MASK;
  const uint8_t index = packet->data[2] & aUEI_INDEX_MASK;
  const uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
  uint32_t value = 0;
  const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

  // Parsing is done before the lock, because only the table needs guarding.
  MutexLock lock(streamMutex);
  const uint64_t key = createStreamKey(module, command, option, index, subindex);
  auto exact = streamTable.find(key);
  if (exact != streamTable.end()) {
    // Every stream packet queues the exact entry's callback, BYTES packets included. The cached
    // value changes only for samples.
    queueAsyncCallback(exact->second, packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = true;
    }
  }
  bool wildMatched = false;
  // Each set replaces the chosen elements with sWILD; the module is never replaced. For example,
  // set 5 looks up the key with command and index wild, and set 15 matches every stream packet
  // from the module. A packet can queue several callbacks, one per matching entry.
  for (uint8_t set : sWILDCARD_SETS) {
    const uint64_t wild =
        createStreamKey(module, (set & 4) ? sWILD : command, (set & 2) ? sWILD : option,
                        (set & 1) ? sWILD : index, (set & 8) ? sWILD : subindex);
    auto found = streamTable.find(wild);
    if (found == streamTable.end()) continue;
    wildMatched = true;
    queueAsyncCallback(found->second, packet);
  }
  // A sample that only a wildcard registration matched gets its own callback-less entry, so
  // getStreamValue can read it by exact key. From then on later packets update it through the
  // exact path, and the empty callback queues nothing.
  if (exact == streamTable.end() && wildMatched && sample) {
    StreamEntry entry;
    entry.key = key;
    entry.value = value;
    entry.fresh = true;
    streamTable.emplace(key, std::move(entry));
  }
}

// Needs a copy of the packet because the engine's packet does not outlive the filter call. When
// the copy fails or the queue is full, the callback for this packet is dropped and the copy freed.
void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
  if (!entry.callback) return;
  asyncPacket item;
  item.callback = entry.callback;
  item.reference = entry.reference;
  item.packet = aPacket_Copy(packet);
  if (!item.packet) return;
  if (!callbackQueue.push(std::move(item))) aPacket_Destroy(&item.packet);
}

// Static, so it touches only the queue and the future and never the impl. The stop check is a
// near-zero wait, polled once per round, so a burst already queued is drained before stop is seen.
void Link::impl::asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stop) {
  for (;;) {
    if (stop.wait_for(std::chrono::nanoseconds(1)) == std::future_status::ready) break;
    asyncPacket item;
    bool ran = false;
    while (queue->pop(item)) {
      if (item.callback) item.callback(item.packet, item.reference);
      aPacket_Destroy(&item.packet);
      // Clears the item so a callback or reference from this round is not kept into the next pop.
      item = asyncPacket();
      ran = true;
    }
    // Idle: sleep. Busy: only give the processor up, so that a stream keeps being drained
    // while it flows and the queue does not fill during a sleep.
    if (ran)
      std::this_thread::yield();
    else
      aTime_MSSleep(1);
  }
}

// Holding attachMutex keeps an install from interleaving. Removal under linksMutex means the
// dispatcher cannot call this Link again after this returns. The engine filter is removed only
// when the last Link on that engine link leaves.
void Link::impl::detachStreamFilter() {
  StreamDispatcher& dispatcher = sDispatcher();
  MutexLock attach(dispatcher.attachMutex);
  const aLinkRef id = streamLinkId;
  if (id == 0) return;
  bool last = false;
  {
    MutexLock lock(dispatcher.linksMutex);
    auto found = dispatcher.links.find(id);
    if (found != dispatcher.links.end()) {
      auto& list = found->second;
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
      if (list.empty()) {
        dispatcher.links.erase(found);
        last = true;
      }
    }
  }
  // The engine link may be gone already; it then has no filter either.
  if (last) aLink_InstallUserPacketFilter(id, nullptr, nullptr);
  // Reset even when this Link was not in the map, so the next install attaches afresh.
  streamLinkId = 0;
}

void Link::impl::stopWorker() {
  if (!worker.joinable()) return;
  // Signal first, then join, so the worker leaves its loop and join returns.
  stopSignal.set_value();
  worker.join();
  // A promise gives out its future only once, so a fresh one is needed for the next worker that
  // installStreamFilter starts.
  stopSignal = std::promise<void>();
  // Callbacks still queued are dropped with their packet copies.
  asyncPacket item;
  // After the join this thread is the only consumer, so it can drain the queue.
  while (callbackQueue.pop(item))
    aPacket_Destroy(&item.packet);
}

aErr Link::impl::installStreamFilter(bool install) {
  // The order matters. Detaching first stops new packets from reaching the table or queue, then
  // the table is cleared, and the worker is stopped last.
  if (!install) {
    detachStreamFilter();
    {
      MutexLock lock(streamMutex);
      streamTable.clear();
    }
    stopWorker();
    return aErrNone;
  }
  if (linkId == 0) return aErrConnection;
  // A Link that moved to another engine link leaves the old one before joining the new one.
  if (streamLinkId != 0 && streamLinkId != linkId) detachStreamFilter();
  StreamDispatcher& dispatcher = sDispatcher();
  {
    MutexLock attach(dispatcher.attachMutex);
    {
      MutexLock lock(dispatcher.linksMutex);
      // The Link is listed before the filter is installed, so the first packet after install
      // already finds it. The find keeps repeated installs from adding it twice.
      auto& list = dispatcher.links[linkId];
      if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
    }
    // Reinstalling on each call is harmless: the filter and its reference are the same for every
    // Link on this engine link.
    const aErr err = aLink_InstallUserPacketFilter(
        linkId, sDispatchStreamPacket, reinterpret_cast<void*>(static_cast<uintptr_t>(linkId)));
    // Undoes the listing made above, so a failed install leaves the dispatcher as it was.
    if (err != aErrNone) {
      MutexLock lock(dispatcher.linksMutex);
      auto found = dispatcher.links.find(linkId);
      if (found != dispatcher.links.end()) {
        auto& list = found->second;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        if (list.empty()) dispatcher.links.erase(found);
      }
      return err;
    }
    streamLinkId = linkId;
  }
  // A single worker serves the Link for as long as the filter stays installed.
  if (!worker.joinable())
    worker = std::thread(&Link::impl::asyncWork, &callbackQueue, stopSignal.get_future());
  return aErrNone;
}

// ---------------------------------------------------------------------------------------
// Operations

// Takes streamMutex only when `lock` is set; callers passing false hold it already. The
// analysis cannot follow a lock taken on a condition, hence the escape.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex,
                                                   bool lock) NO_THREAD_SAFETY_ANALYSIS {
  // Works on the native mutex of the Mutex wrapper, so the lock can be deferred.
  std::unique_lock<std::mutex> guard(m_impl->streamMutex.native(), std::defer_lock);
  if (lock) guard.lock();
  // want is indexed by selector. An sWILD in want matches any stored element, but an sWILD stored
  // in a key matches only an sWILD in want.
  const uint8_t want[5] = {module, command, option, index, subindex};
  std::vector<uint64_t> keys;
  for (const auto& item : m_impl->streamTable) {
    bool match = true;
    for (uint8_t selector = 0; selector < 5 && match; ++selector)
      match =
          want[selector] == sWILD || want[selector] == getStreamKeyElement(item.first, selector);
    if (match) keys.push_back(item.first);
  }
  return keys;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
  // The module must be nonzero, even and not the wildcard.
  if (module == 0 || (module & 1) || module == sWILD) return aErrParam;
  // Registrations always wildcard the subindex, so one entry covers every subindex of the stream.
  const uint64_t key = createStreamKey(module, command, option, index, sWILD);
  bool empty;
  {
    MutexLock lock(m_impl->streamMutex);
    if (enable) {
      // Registering the same key again replaces its callback and reference.
      StreamEntry& entry = m_impl->streamTable[key];
      entry.key = key;
      entry.callback = std::move(callback);
      entry.reference = reference;
    } else {
      // Disabling removes every matching key, including the exact-key caches created by
      // handleStreamPacket.
      for (uint64_t k : filterActiveStreamKeys(module, command, option, index, sWILD, false))
        m_impl->streamTable.erase(k);
    }
    empty = m_impl->streamTable.empty();
  }
  auto forget = [&] {
    MutexLock lock(m_impl->streamMutex);
    for (uint64_t k : filterActiveStreamKeys(module, command, option, index, sWILD, false))
      m_impl->streamTable.erase(k);
  };
  // When the table is empty the filter, table and worker are torn down; otherwise they are set up
  // or kept.
  aErr err = m_impl->installStreamFilter(!empty);
  if (err != aErrNone) {
    forget();
    return err;
  }
  uei request{};
  request.module = module;
  request.command = cmdSTREAM;
  request.option = enable ? sSTREAM_ENABLE : sSTREAM_DISABLE;
  request.specifier = aUEI_REQUEST;
  request.type = ueiTypeInt;
  // Only the low 32 bits are sent (module, command, option, index); the subindex part is dropped.
  request.v.intVal = static_cast<uint32_t>(key);
  err = sendUEI(request);
  if (err == aErrNone) {
    uei reply{};
    reply.module = module;
    reply.command = cmdSTREAM;
    // The reply is expected on the request option with aUEI_GET set.
    reply.option = static_cast<uint8_t>(request.option | aUEI_GET);
    reply.specifier = 0;
    err = receiveUEI(module, cmdSTREAM, reply.option, 0, &reply);
    // An error reported by the module arrives in byteVal and is returned as the aErr.
    if (err == aErrNone && (reply.specifier & aUEI_ERROR)) err = reply.v.byteVal;
  }
  // Any failure forgets the matching entries, so a failed enable leaves no registration behind.
  if (err != aErrNone) forget();
  return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
  // Registers with an empty callback, so the stream only feeds the value cache.
  return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  if (!value) return aErrParam;
  // The lookup is exact, so a stream without a subindex is read with subindex 0.
  MutexLock lock(m_impl->streamMutex);
  auto found = m_impl->streamTable.find(createStreamKey(module, command, option, index, subindex));
  if (found == m_impl->streamTable.end()) return aErrNotFound;
  *value = found->second.value;
  if (!found->second.fresh) return aErrStreamStale;
  found->second.fresh = false;
  return aErrNone;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei request{};
  request.module = module;
  request.command = cmdSTREAM;
  request.option = sSTREAM_STATE;
  request.specifier = aUEI_REQUEST;
  request.type = ueiTypeNone;
  aErr err = sendUEI(request);
  if (err != aErrNone) return err;
  uei reply{};
  reply.module = module;
  reply.command = cmdSTREAM;
  // The reply option is the state option masked to its option bits.
  reply.option = sSTREAM_STATE & aUEI_OPTION_MASK;
  reply.specifier = 0;
  err = receiveUEI(module, cmdSTREAM, reply.option, 0, &reply);
  if (err != aErrNone) return err;
  if (reply.specifier & aUEI_ERROR) return reply.v.byteVal;
  // A non-error reply that is not a byte is treated as a malformed packet.
  if (reply.type != ueiTypeByte) return aErrPacket;
  *state = reply.v.byteVal;
  return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (!entries || !count || capacity == 0) return aErrParam;
  *count = 0;
  MutexLock lock(m_impl->streamMutex);
  // Only keys without any wildcard element are listed, which are the cached exact entries and not
  // the registrations.
  for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
    bool wildcard = false;
    for (uint8_t selector = 0; selector < 5; ++selector)
      wildcard = wildcard || getStreamKeyElement(key, selector) == sWILD;
    if (wildcard) continue;
    // When capacity runs out, the first capacity entries stay filled and count equals capacity.
    if (*count == capacity) return aErrSize;
    entries[*count].key = key;
    // operator[] cannot insert here, because the key came from the table under the same lock.
    entries[*count].value = m_impl->streamTable[key].value;
    ++*count;
  }
  return aErrNone;
}

} // namespace Tessarine
} // namespace Merovant
