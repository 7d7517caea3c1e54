#include "link/aServerBroker.h"

#include "link/aDebugging.h"
#include "link/aServer_ZeroMQ.h"
#include "link/aUEI.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr uint8_t sCMD_STREAM = 93;
constexpr uint8_t sOPTION_STREAM_ENABLE = 0x81;

// True when a reply packet is a full UEI bytes chunk with more to follow: the request stays
// at the module until the rest has come.
bool sReplyContinues(const aPacket* reply) {
  return aUEI_isUEIPayload(reply) && aUEI_getBytesFullPacket(reply) && aUEI_getBytesContinue(reply);
}

} // namespace

// ---- the frame and request rules ---------------------------------------------------------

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

// ---- the broker -----------------------------------------------------------------------

aServerBroker::aServerBroker(const Limits& limits) : m_limits(limits) {}

uint32_t aServerBroker::newTicket() {
  if (++m_nextTicket == 0) ++m_nextTicket;
  return m_nextTicket;
}

size_t aServerBroker::waiting() const {
  size_t count = m_busy && !m_orphaned ? 1 : 0;
  for (const auto& queue : m_queues)
    for (const Job& job : queue.second)
      if (job.wantsReply) ++count;
  return count;
}

std::vector<aServerBroker::Action> aServerBroker::takeActions() {
  std::vector<Action> actions;
  actions.swap(m_actions);
  return actions;
}

bool aServerBroker::nextDeadline(TimePoint* when) const {
  bool any = false;
  auto consider = [&](TimePoint t) {
    if (!any || t < *when) *when = t;
    any = true;
  };
  if (m_busy) consider(m_deadline);
  if (!m_streamBatch.empty()) consider(m_streamDeadline);
  return any;
}

// Everything kept for a client that can no longer be reached.
void aServerBroker::forget(const std::string& client) {
  m_streaming.erase(std::remove(m_streaming.begin(), m_streaming.end(), client), m_streaming.end());
  m_pools.erase(std::remove_if(m_pools.begin(), m_pools.end(),
                               [&](const Pool& pool) { return pool.client == client; }),
                m_pools.end());
  m_queues.erase(client);
  m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), client), m_turns.end());
  if (m_nextTurn == client) m_nextTurn.clear();
  if (m_busy && m_client == client) orphan();
}

// The request at the module stays there, but its replies go to nobody.
void aServerBroker::orphan() {
  m_orphaned = true;
  MutexLock lock(m_flightLock);
  if (m_flight.ticket == m_ticket) m_flight.deliver = false;
}

// Queues a request of a client; one past the client's bound is refused.
void aServerBroker::enqueue(const std::string& client, Job job) {
  std::deque<Job>& queue = m_queues[client];
  if (queue.size() >= m_limits.maxQueuedPerClient) {
    const size_t refused = ++m_refusedRequests;
    aDebugging_Print(aDEBUG_SERVER,
                     "Request refused: the client has %zu requests waiting (%zu refused)\n",
                     queue.size(), refused);
    return;
  }
  if (queue.empty()) m_turns.push_back(client);
  queue.push_back(std::move(job));
}

// The request at the module is done (answered, timed out or not delivered).
void aServerBroker::release() {
  m_busy = false;
  m_orphaned = false;
  m_client.clear();
  // Its client's next turn comes after every client that asked meanwhile.
  if (!m_nextTurn.empty() && m_queues.count(m_nextTurn)) m_turns.push_back(m_nextTurn);
  m_nextTurn.clear();
}

// Stops waiting for the request at the module, also on the in-pipe's side.
void aServerBroker::abandon() {
  {
    MutexLock lock(m_flightLock);
    if (m_flight.ticket == m_ticket) m_flight.active = false;
  }
  release();
}

// Hands out the next requests for the module, the clients taking turns, until one awaits
// its reply.
void aServerBroker::dispatch(TimePoint now) {
  while (!m_busy && !m_turns.empty()) {
    const std::string client = m_turns.front();
    m_turns.pop_front();
    auto it = m_queues.find(client);
    if (it == m_queues.end()) continue;
    Job job = std::move(it->second.front());
    const bool more = it->second.size() > 1;
    it->second.pop_front();
    if (!more) m_queues.erase(it);
    // A client with more requests takes its next turn behind the clients that ask while
    // this request is at the module: it joins the turns when the request is done.
    if (more && job.wantsReply)
      m_nextTurn = client;
    else if (more)
      m_turns.push_back(client);
    start(client, std::move(job), now);
  }
}

void aServerBroker::start(const std::string& client, Job job, TimePoint now) {
  Action action;
  action.kind = Action::Kind::ToModule;
  action.client = client;
  if (job.wantsReply) {
    m_busy = true;
    m_ticket = newTicket();
    m_client = client;
    m_orphaned = false;
    m_deadline = now + m_limits.replyWait;
    action.ticket = m_ticket;
    // Armed before the request goes out: the reply may come before the put returns.
    MutexLock lock(m_flightLock);
    m_flight.active = true;
    m_flight.ticket = m_ticket;
    m_flight.request = job.packets.back();
    m_flight.client = client;
    m_flight.deliver = true;
  }
  action.packets = std::move(job.packets);
  m_actions.push_back(std::move(action));
}

// Every pool ages by one with each client packet, and goes stale when it has aged out or
// has had no new chunk for too long.
void aServerBroker::agePools(TimePoint now) {
  m_pools.erase(std::remove_if(m_pools.begin(), m_pools.end(),
                               [&](Pool& pool) {
                                 const bool stale =
                                     --pool.ttl <= 0 || now - pool.touched > m_limits.poolTtlTime;
                                 if (stale)
                                   aDebugging_Print(aDEBUG_SERVER,
                                                    "setUEIBytes is stale, destroying\n");
                                 return stale;
                               }),
                m_pools.end());
}

// Collects UEI bytes writes; true when the packet was taken.
bool aServerBroker::pool(const std::string& client, const aPacket& packet, TimePoint now) {
  if (!aUEI_isUEIPayload(&packet) || packet.dataSize < 4) return false;
  const uint8_t sequence = aUEI_getBytesSequence(&packet);
  const bool more = aUEI_getBytesContinue(&packet);
  auto it = std::find_if(m_pools.begin(), m_pools.end(),
                         [&](const Pool& pool) { return pool.client == client; });
  if (it == m_pools.end()) {
    if (packet.dataSize != aPACKET_MAX_DATA || sequence != 0 || !more) return false;
    Pool fresh;
    fresh.client = client;
    fresh.packets.push_back(packet);
    fresh.ttl = m_limits.poolTtlMessages;
    fresh.touched = now;
    m_pools.push_back(std::move(fresh));
    return true;
  }
  // Only chunks of the same value (command, option, specifier) belong to the write.
  if (std::memcmp(packet.data, it->packets.front().data, 3) != 0) return false;
  if (sequence != ((it->lastSequence + 1) & 0x7F)) {
    aDebugging_Print(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
    return true;
  }
  it->packets.push_back(packet);
  it->touched = now;
  if (aUEI_getBytesFullPacket(&packet) && more) {
    it->lastSequence = sequence;
    return true;
  }
  // The last chunk: the whole write goes to the module back to back, as one request.
  Job job;
  job.packets = std::move(it->packets);
  job.wantsReply = aServer_RequestGetsReply(&job.packets.back());
  m_pools.erase(it);
  enqueue(client, std::move(job));
  return true;
}

void aServerBroker::clientPacket(const std::string& client, const aPacket& packet, TimePoint now) {
  agePools(now);
  if (aServer_IsStreamEnable(&packet) &&
      std::find(m_streaming.begin(), m_streaming.end(), client) == m_streaming.end())
    m_streaming.push_back(client);
  if (pool(client, packet, now)) return;
  if (packet.address == cmdFORCEROUTE && packet.dataSize == 1) {
    aDebugging_Print(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
    return;
  }
  Job job;
  job.packets.push_back(packet);
  job.wantsReply = aServer_RequestGetsReply(&packet);
  enqueue(client, std::move(job));
}

void aServerBroker::clientFrame(const std::string& client, const uint8_t* frame, size_t size,
                                TimePoint now) {
  std::vector<aPacket> packets;
  if (aServer_FrameToPackets(frame, size, &packets) != aErrNone) {
    ++m_refusedFrames;
    aDebugging_Print(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
    return;
  }
  for (const aPacket& packet : packets)
    clientPacket(client, packet, now);
  dispatch(now);
}

void aServerBroker::refuseMessage(size_t parts) {
  ++m_refusedFrames;
  aDebugging_Print(aDEBUG_SERVER, "Bad client message: %zu frames\n", parts);
}

void aServerBroker::clientGone(const std::string& client) {
  forget(client);
}

void aServerBroker::replyHandled(uint32_t ticket, const aPacket& reply, ReplyOutcome outcome,
                                 TimePoint now) {
  if (!m_busy || ticket != m_ticket) return; // given up meanwhile
  if (outcome == ReplyOutcome::Unreachable) forget(m_client);
  if (sReplyContinues(&reply)) {
    m_deadline = now + m_limits.replyWait;
    return;
  }
  release();
  dispatch(now);
}

void aServerBroker::notDelivered(uint32_t ticket, TimePoint now) {
  if (!m_busy || ticket != m_ticket) return;
  abandon();
  dispatch(now);
}

void aServerBroker::flushStream() {
  if (m_streamBatch.empty()) return;
  for (const std::string& client : m_streaming) {
    Action action;
    action.kind = Action::Kind::ToClient;
    action.client = client;
    action.frame = m_streamBatch;
    m_actions.push_back(std::move(action));
  }
  m_streamBatch.clear();
}

void aServerBroker::streamPacket(const uint8_t* wire, size_t size, TimePoint now) {
  if (!wire || size == 0) return;
  if (m_streamBatch.empty()) m_streamDeadline = now + m_limits.streamBatchDelay;
  m_streamBatch.insert(m_streamBatch.end(), wire, wire + size);
  if (m_streamBatch.size() > m_limits.streamBatchLimit) flushStream();
}

void aServerBroker::heartbeat() {
  flushStream();
}

void aServerBroker::flush() {
  m_queues.clear();
  m_turns.clear();
  m_nextTurn.clear();
  if (m_busy) orphan();
}

void aServerBroker::tick(TimePoint now) {
  if (m_busy && now >= m_deadline) {
    aDebugging_Print(aDEBUG_SERVER, "No reply within %lld ms, request dropped\n",
                     static_cast<long long>(m_limits.replyWait.count()));
    abandon();
  }
  dispatch(now);
  if (!m_streamBatch.empty() && now >= m_streamDeadline) flushStream();
  // Pools of clients that went quiet age by time as well as by traffic.
  m_pools.erase(
      std::remove_if(m_pools.begin(), m_pools.end(),
                     [&](const Pool& pool) { return now - pool.touched > m_limits.poolTtlTime; }),
      m_pools.end());
}

bool aServerBroker::routeReply(const aPacket& packet, Route* route) {
  MutexLock lock(m_flightLock);
  if (!m_flight.active || !aServer_IsReplyTo(&m_flight.request, &packet)) return false;
  if (route) {
    route->ticket = m_flight.ticket;
    route->client = m_flight.client;
    route->deliver = m_flight.deliver;
  }
  if (!sReplyContinues(&packet)) m_flight.active = false;
  return true;
}
