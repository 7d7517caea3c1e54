// The broker's turns, from tables of events and the actions they must give: no sockets, no
// threads, and time given with each event. A packet from the module goes the way the
// server's device filter takes it: routeReply() says whose it is, and the outcome of handing
// it on comes back to the broker with the reply.
#include "link/aServerBroker.h"
#include "link/aServer_ZeroMQ.h"
#include "link/aUEI.h"
#include "Fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using linkserver_test::kCmdBytes;
using linkserver_test::kCmdEcho;
using linkserver_test::kCmdSilent;
using linkserver_test::kCmdSlow;
using linkserver_test::kCmdStream;

namespace {

using Bytes = std::vector<uint8_t>;
using Broker = aServerBroker;

// ---- packets, in their wire form (address, length, data) --------------------------------

Bytes wire(uint8_t address, const Bytes& data) {
  Bytes bytes = {address, static_cast<uint8_t>(data.size())};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}
Bytes wireOf(const aPacket& packet) {
  return wire(packet.address, Bytes(packet.data, packet.data + packet.dataSize));
}
Bytes echo(char tag, uint8_t seq) {
  return wire(4, {kCmdEcho, static_cast<uint8_t>(tag), seq});
}
Bytes silent(char tag, uint8_t seq) {
  return wire(4, {kCmdSilent, static_cast<uint8_t>(tag), seq});
}
Bytes slow(char tag, uint8_t seq) {
  return wire(4, {kCmdSlow, static_cast<uint8_t>(tag), seq});
}
Bytes streamEnable() {
  return wire(4, {kCmdStream, 0x81, 0x20, 0, 0, 0, 1});
}
Bytes streamEnabled() {
  return wire(4, {kCmdStream, 0xC1, 0});
}
// A streamed value as the module sends it.
Bytes streamed(uint8_t value) {
  return wire(4, {5, 0x01, 0x41, 0, value});
}
// Chunk `n` of a 60-byte UEI bytes write (two full chunks with more to follow, then the last).
Bytes chunk(size_t n, uint8_t command = kCmdBytes) {
  const Bytes value(60, 0x11);
  PacketPtr packet(aUEI_CreateBytesChunk(4, command, 0x81, 0x20, value.data(), value.size(), n));
  return packet ? wireOf(*packet) : Bytes();
}
// The module's acknowledgement of a whole bytes write.
Bytes bytesAck() {
  return wire(4, {kCmdBytes, 0xC1, 0});
}
Bytes join(const std::vector<Bytes>& packets) {
  Bytes frame;
  for (const Bytes& p : packets)
    frame.insert(frame.end(), p.begin(), p.end());
  return frame;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, i ? " %02x" : "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// ---- what the broker does, as text the tables compare ----------------------------------

std::string toModule(const std::string& client, const std::vector<Bytes>& packets,
                     bool awaitsReply = true) {
  std::string text = "module <- " + client + ":";
  for (const Bytes& p : packets)
    text += " [" + hex(p) + "]";
  return awaitsReply ? text : text + " (no reply)";
}
std::string toClient(const std::string& client, const Bytes& frame) {
  return client + " <- stream [" + hex(frame) + "]";
}
// A packet from the module handed to the client that asked ...
std::string replyTo(const std::string& client, const Bytes& packet) {
  return client + " <- reply [" + hex(packet) + "]";
}
// ... taken for the request at the module whose client was forgotten ...
std::string forgotten(const Bytes& packet) {
  return "forgotten <- reply [" + hex(packet) + "]";
}
// ... or nobody's.
std::string nobodys(const Bytes& packet) {
  return "dropped [" + hex(packet) + "]";
}

std::string describe(const Broker::Action& action) {
  if (action.kind == Broker::Action::Kind::ToClient) return toClient(action.client, action.frame);
  std::vector<Bytes> packets;
  for (const aPacket& p : action.packets)
    packets.push_back(wireOf(p));
  return toModule(action.client, packets, action.ticket != 0);
}

// ---- the tables ------------------------------------------------------------------------

struct Counts {
  size_t waiting, pools, streaming, refusedRequests, refusedFrames;
};

struct Step {
  enum Kind {
    Frame,        // a client's frame (bytes) arrived
    BadMessage,   // a client message of `bytes.size()` parts
    Gone,         // the client can no longer be reached
    Module,       // a packet (bytes) came from the module; handed to its client
    Unreachable,  // ... but its client turned out to be gone
    NotDelivered, // the last request put on the device link could not go
    Stream,       // a stream packet (bytes) came from the module
    Heartbeat,    // a heartbeat passed on the device link
    Flush,        // the flush command
    Tick,         // time passed
    Check,        // the broker's counts are `counts`
  };
  Kind kind;
  int ms; // when, from the table's start
  std::string client;
  Bytes bytes;
  std::vector<std::string> actions; // what must come of it, in order
  Counts counts;
};

Step frame(int ms, const std::string& client, const std::vector<Bytes>& packets,
           std::vector<std::string> actions = {}) {
  return {Step::Frame, ms, client, join(packets), std::move(actions), {}};
}
Step rawFrame(int ms, const std::string& client, const Bytes& bytes) {
  return {Step::Frame, ms, client, bytes, {}, {}};
}
Step module(int ms, const Bytes& packet, std::vector<std::string> actions) {
  return {Step::Module, ms, "", packet, std::move(actions), {}};
}
Step unreachable(int ms, const Bytes& packet, std::vector<std::string> actions) {
  return {Step::Unreachable, ms, "", packet, std::move(actions), {}};
}
Step event(Step::Kind kind, int ms, std::vector<std::string> actions = {}) {
  return {kind, ms, "", {}, std::move(actions), {}};
}
Step gone(int ms, const std::string& client) {
  return {Step::Gone, ms, client, {}, {}, {}};
}
Step stream(int ms, const Bytes& packet, std::vector<std::string> actions = {}) {
  return {Step::Stream, ms, "", packet, std::move(actions), {}};
}
Step check(Counts counts) {
  return {Step::Check, 0, "", {}, {}, counts};
}

struct Table {
  const char* name;
  std::vector<Step> steps;
  Broker::Limits limits = Broker::Limits();
};

void PrintTo(const Table& table, std::ostream* os) {
  *os << table.name;
}

class BrokerTurns : public testing::TestWithParam<Table> {};

TEST_P(BrokerTurns, EventsGiveTheirActions) {
  const Table& table = GetParam();
  Broker broker(table.limits);
  const Broker::TimePoint start = Broker::Clock::now();
  uint32_t lastTicket = 0;
  for (size_t i = 0; i < table.steps.size(); ++i) {
    const Step& step = table.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const Broker::TimePoint now = start + std::chrono::milliseconds(step.ms);
    std::vector<std::string> done;
    switch (step.kind) {
    case Step::Frame:
      broker.clientFrame(step.client, step.bytes.data(), step.bytes.size(), now);
      break;
    case Step::BadMessage:
      broker.refuseMessage(3);
      break;
    case Step::Gone:
      broker.clientGone(step.client);
      break;
    case Step::Module:
    case Step::Unreachable: {
      std::vector<aPacket> packets;
      ASSERT_EQ(aServer_FrameToPackets(step.bytes.data(), step.bytes.size(), &packets), aErrNone);
      ASSERT_EQ(packets.size(), 1u);
      Broker::Route route;
      if (!broker.routeReply(packets[0], &route)) {
        done.push_back(nobodys(step.bytes));
        break;
      }
      auto outcome = Broker::ReplyOutcome::Dropped;
      if (route.deliver) {
        done.push_back(replyTo(route.client, step.bytes));
        outcome = step.kind == Step::Module ? Broker::ReplyOutcome::Delivered
                                            : Broker::ReplyOutcome::Unreachable;
      } else {
        done.push_back(forgotten(step.bytes));
      }
      broker.replyHandled(route.ticket, packets[0], outcome, now);
      break;
    }
    case Step::NotDelivered:
      broker.notDelivered(lastTicket, now);
      break;
    case Step::Stream:
      broker.streamPacket(step.bytes.data(), step.bytes.size(), now);
      break;
    case Step::Heartbeat:
      broker.heartbeat();
      break;
    case Step::Flush:
      broker.flush();
      break;
    case Step::Tick:
      broker.tick(now);
      break;
    case Step::Check:
      EXPECT_EQ(broker.waiting(), step.counts.waiting) << "waiting";
      EXPECT_EQ(broker.pools(), step.counts.pools) << "pools";
      EXPECT_EQ(broker.streaming(), step.counts.streaming) << "streaming";
      EXPECT_EQ(broker.refusedRequests(), step.counts.refusedRequests) << "refused requests";
      EXPECT_EQ(broker.refusedFrames(), step.counts.refusedFrames) << "refused frames";
      break;
    }
    for (const Broker::Action& action : broker.takeActions()) {
      done.push_back(describe(action));
      if (action.ticket) lastTicket = action.ticket;
    }
    EXPECT_EQ(done, step.actions);
  }
}

std::vector<Table> tables() {
  Broker::Limits smallBatches;
  smallBatches.streamBatchLimit = 10; // two streamed values make a full batch
  Broker::Limits shortPools;
  shortPools.poolTtlMessages = 3; // a pool survives two further client packets
  return {
      {"one_request_at_the_module",
       {
           frame(0, "A", {slow('a', 1)}, {toModule("A", {slow('a', 1)})}),
           frame(1, "B", {echo('b', 1)}),
           check({2, 0, 0, 0, 0}),
           module(5, slow('a', 1), {replyTo("A", slow('a', 1)), toModule("B", {echo('b', 1)})}),
           // The same answer again is nobody's: A's request is done.
           module(6, slow('a', 1), {nobodys(slow('a', 1))}),
           // Not an answer to B's request (another command, another address).
           module(7, wire(4, {kCmdSilent, 'b', 1}), {nobodys(wire(4, {kCmdSilent, 'b', 1}))}),
           module(7, wire(6, {kCmdEcho, 'b', 1}), {nobodys(wire(6, {kCmdEcho, 'b', 1}))}),
           module(8, echo('b', 1), {replyTo("B", echo('b', 1))}),
           check({0, 0, 0, 0, 0}),
           frame(9, "B", {echo('b', 2)}, {toModule("B", {echo('b', 2)})}),
       }},
      // A asks three times in one frame. Each time its request is done, the clients that
      // asked meanwhile go first.
      {"clients_take_turns",
       {
           frame(0, "A", {echo('a', 1), echo('a', 2), echo('a', 3)},
                 {toModule("A", {echo('a', 1)})}),
           frame(1, "B", {echo('b', 1)}),
           module(2, echo('a', 1), {replyTo("A", echo('a', 1)), toModule("B", {echo('b', 1)})}),
           frame(3, "C", {echo('c', 1)}),
           module(4, echo('b', 1), {replyTo("B", echo('b', 1)), toModule("A", {echo('a', 2)})}),
           module(5, echo('a', 2), {replyTo("A", echo('a', 2)), toModule("C", {echo('c', 1)})}),
           module(6, echo('c', 1), {replyTo("C", echo('c', 1)), toModule("A", {echo('a', 3)})}),
           module(7, echo('a', 3), {replyTo("A", echo('a', 3))}),
       }},
      // Past its bound a client's requests are refused; another client's request waits for
      // no more than the one at the module, here until its reply time-out.
      {"flooding_client_is_refused_and_waits_its_turn",
       {
           frame(0, "A",
                 {silent('a', 1), silent('a', 2), silent('a', 3), silent('a', 4), silent('a', 5),
                  silent('a', 6), silent('a', 7), silent('a', 8), silent('a', 9), silent('a', 10)},
                 {toModule("A", {silent('a', 1)})}),
           check({8, 0, 0, 2, 0}),
           frame(10, "B", {echo('b', 1)}),
           event(Step::Tick, 1999),
           event(Step::Tick, 2000, {toModule("B", {echo('b', 1)})}),
           // A's request gave up waiting: its late answer is nobody's.
           module(2001, silent('a', 1), {nobodys(silent('a', 1))}),
           module(2002, echo('b', 1),
                  {replyTo("B", echo('b', 1)), toModule("A", {silent('a', 2)})}),
           check({7, 0, 0, 2, 0}),
       }},
      {"request_that_cannot_be_put_frees_the_module",
       {
           frame(0, "A", {silent('a', 1)}, {toModule("A", {silent('a', 1)})}),
           frame(1, "B", {echo('b', 1)}),
           event(Step::NotDelivered, 2, {toModule("B", {echo('b', 1)})}),
           module(3, silent('a', 1), {nobodys(silent('a', 1))}),
           module(4, echo('b', 1), {replyTo("B", echo('b', 1))}),
       }},
      // The flush forgets the waiting clients; the request at the module stays there until
      // its answer, which goes to nobody rather than to the next client.
      {"flush_forgets_waiting_clients",
       {
           frame(0, "A", {echo('a', 1)}, {toModule("A", {echo('a', 1)})}),
           frame(1, "B", {echo('b', 1)}),
           event(Step::Flush, 2),
           check({0, 0, 0, 0, 0}),
           frame(3, "B", {echo('a', 1)}),
           module(4, echo('a', 1), {forgotten(echo('a', 1)), toModule("B", {echo('a', 1)})}),
           module(5, echo('a', 1), {replyTo("B", echo('a', 1))}),
       }},
      {"gone_client_leaves_nothing_behind",
       {
           frame(0, "A", {streamEnable()}, {toModule("A", {streamEnable()})}),
           frame(1, "A", {echo('a', 1), chunk(0)}),
           frame(2, "B", {echo('b', 1)}),
           check({3, 1, 1, 0, 0}),
           gone(3, "A"),
           check({1, 0, 0, 0, 0}),
           module(4, streamEnabled(), {forgotten(streamEnabled()), toModule("B", {echo('b', 1)})}),
           // A client found gone when its answer is handed over is forgotten too.
           frame(5, "C", {echo('c', 1), echo('c', 2)}),
           unreachable(6, echo('b', 1),
                       {replyTo("B", echo('b', 1)), toModule("C", {echo('c', 1)})}),
           unreachable(7, echo('c', 1), {replyTo("C", echo('c', 1))}),
           check({0, 0, 0, 0, 0}),
       }},
      // Route commands get no reply: the next request goes at once. A remote client's
      // one-byte force-route is blocked.
      {"route_commands",
       {
           frame(0, "A", {wire(cmdFORCEROUTE, {1, 2}), echo('a', 1)},
                 {toModule("A", {wire(cmdFORCEROUTE, {1, 2})}, false),
                  toModule("A", {echo('a', 1)})}),
           frame(1, "B", {wire(cmdFORCEROUTE, {1})}),
           check({1, 0, 0, 0, 0}),
       }},
      // A bytes write is collected until its last chunk and goes to the module as one
      // request, back to back; chunks out of sequence are taken and ignored.
      {"bytes_write_goes_back_to_back",
       {
           frame(0, "A", {chunk(0)}),
           frame(1, "A", {chunk(1)}),
           check({0, 1, 0, 0, 0}),
           frame(2, "B", {echo('b', 1)}, {toModule("B", {echo('b', 1)})}),
           frame(3, "A", {chunk(2)}),
           check({2, 0, 0, 0, 0}),
           module(4, echo('b', 1),
                  {replyTo("B", echo('b', 1)), toModule("A", {chunk(0), chunk(1), chunk(2)})}),
           module(5, bytesAck(), {replyTo("A", bytesAck())}),
           frame(6, "C", {chunk(0), chunk(2)}),
           check({0, 1, 0, 0, 0}),
           // A chunk of another value is a request of its own.
           frame(7, "C", {chunk(2, kCmdBytes + 1)}, {toModule("C", {chunk(2, kCmdBytes + 1)})}),
           module(8, wire(4, {kCmdBytes + 1, 0xC1, 0}),
                  {replyTo("C", wire(4, {kCmdBytes + 1, 0xC1, 0}))}),
           // Without a further chunk the pool goes after its time.
           event(Step::Tick, 5006),
           check({0, 1, 0, 0, 0}),
           event(Step::Tick, 5007),
           check({0, 0, 0, 0, 0}),
       }},
      // The module answers a request in full chunks with more to follow: the request stays
      // at the module, and the reply wait starts again with each chunk.
      {"continued_reply_holds_the_module",
       {
           frame(0, "A", {wire(4, {kCmdBytes, 0x01, 0x20})},
                 {toModule("A", {wire(4, {kCmdBytes, 0x01, 0x20})})}),
           frame(1, "B", {echo('b', 1)}),
           module(1500, chunk(0), {replyTo("A", chunk(0))}),
           event(Step::Tick, 3000),
           module(3400, chunk(1), {replyTo("A", chunk(1))}),
           module(3500, chunk(2), {replyTo("A", chunk(2)), toModule("B", {echo('b', 1)})}),
           module(3600, chunk(2), {nobodys(chunk(2))}),
       }},
      // Streamed values go to the clients that enabled streaming: when a heartbeat passes,
      // when the batch is full, or at the batch's deadline.
      {"stream_batches",
       {
           frame(0, "A", {streamEnable()}, {toModule("A", {streamEnable()})}),
           frame(0, "B", {streamEnable()}),
           module(1, streamEnabled(),
                  {replyTo("A", streamEnabled()), toModule("B", {streamEnable()})}),
           module(2, streamEnabled(), {replyTo("B", streamEnabled())}),
           check({0, 0, 2, 0, 0}),
           stream(3, streamed(1)),
           event(Step::Heartbeat, 4, {toClient("A", streamed(1)), toClient("B", streamed(1))}),
           event(Step::Heartbeat, 5),
           stream(6, streamed(2)),
           event(Step::Tick, 15),
           event(Step::Tick, 16, {toClient("A", streamed(2)), toClient("B", streamed(2))}),
           gone(17, "A"),
           stream(18, streamed(3)),
           stream(18, streamed(4), {toClient("B", join({streamed(3), streamed(4)}))}),
       },
       smallBatches},
      // An unfinished bytes write ages with every client packet, whoever sends it.
      {"pool_goes_stale_after_its_messages",
       {
           frame(0, "A", {chunk(0)}),
           frame(1, "B", {echo('b', 1), echo('b', 2)}, {toModule("B", {echo('b', 1)})}),
           check({2, 1, 0, 0, 0}),
           frame(2, "B", {echo('b', 3)}),
           check({3, 0, 0, 0, 0}),
           // Its next chunk then is a packet of its own, which awaits no reply: it goes to
           // the module in A's turn without holding the module.
           frame(3, "A", {chunk(1)}),
           check({3, 0, 0, 0, 0}),
           module(4, echo('b', 1),
                  {replyTo("B", echo('b', 1)), toModule("A", {chunk(1)}, false),
                   toModule("B", {echo('b', 2)})}),
       },
       shortPools},
      {"bad_frames_are_refused_whole",
       {
           rawFrame(0, "A", {4}),
           rawFrame(1, "A", join({echo('a', 1), {4, 29}})),
           event(Step::BadMessage, 2),
           check({0, 0, 0, 0, 3}),
           frame(3, "A", {echo('a', 2)}, {toModule("A", {echo('a', 2)})}),
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Tables, BrokerTurns, testing::ValuesIn(tables()),
                         [](const testing::TestParamInfo<Table>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
