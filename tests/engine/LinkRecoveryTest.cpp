// A link that survives its module: a restart on the same port, a connection cut in the middle
// of a packet, junk that sets off resynchronisation, and writes that fail.
#include "EngineSupport.h"
#include "link/aDebugging.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

using namespace enginetest;
using simmodule::Module;
using simmodule::Observed;
using simmodule::Options;
using simmodule::Packet;

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint8_t kCmdData = 5;

// Everything left in the link's incoming queue.
std::vector<PacketPtr> leftIn(aLinkRef id) {
  std::vector<PacketPtr> left;
  while (PacketPtr p{aLink_GetPacket(id)})
    left.push_back(std::move(p));
  return left;
}

std::string describe(const std::vector<PacketPtr>& packets) {
  std::string text;
  for (const PacketPtr& p : packets) {
    text += "[" + std::to_string(p->address) + ":";
    for (uint8_t b : dataOf(p.get()))
      text += " " + std::to_string(b);
    text += "]";
  }
  return text;
}

// The module reboots (connection reset, listener closed, refused for a while, then the same
// port again) while it sends heartbeats often. The link comes back by itself: it reconnects,
// resynchronises, routes again, and nothing of that exchange reaches the caller. Awaits during
// the outage end within their time-out, and packets put meanwhile are either refused or
// delivered once the module is back.
TEST(LinkRecovery, ModuleRestartOnTheSamePort) {
  auto module = Module::startTcp(Options{kAddress, 5});
  ASSERT_TRUE(module);
  const uint16_t port = module->port();
  LinkUse link(openLink(*module, 0x5000));
  ASSERT_NE(0u, link.id());
  ASSERT_TRUE(echoWorks(link.id(), kAddress, 1));
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.heartbeatAnswers >= 3; }, 5000));

  module->restart(400);
  ASSERT_EQ(port, module->port());
  // The link notices the loss.
  ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link.id()) != aLINK_RUNNING; }));

  // An await during the outage ends within its time-out (at once, as the link is not running).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, awaitEcho(link.id(), 2, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

  // Packets put while the module is away: never reported as sent and then lost.
  std::vector<std::pair<uint8_t, aErr>> puts;
  for (uint8_t i = 0; i < 3; ++i)
    puts.emplace_back(i, aLink_PutPacket(link.id(), makePacket(kAddress, {kCmdData, i}).get()));

  // Back within a few seconds: listening again, connected again, synchronised and routed.
  ASSERT_TRUE(module->waitUntil(
      [](const Observed& o) { return o.restarts == 1 && o.connections >= 2; }, 10000));
  ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link.id()) == aLINK_RUNNING; }, 10000));
  ASSERT_TRUE(module->waitUntil(
      [](const Observed& o) { return o.forceRoutes.size() >= 2 && o.forceRoutes.back() == 1; },
      5000));
  EXPECT_EQ(1, module->observed().forceRoutes.front());
  EXPECT_TRUE(echoWorks(link.id(), kAddress, 3));
  const uint64_t answeredBefore = module->observed().heartbeatAnswers;
  EXPECT_TRUE(module->waitUntil(
      [&](const Observed& o) { return o.heartbeatAnswers >= answeredBefore + 3; }, 5000));

  size_t accepted = 0;
  for (const auto& put : puts)
    accepted += put.second == aErrNone;
  ASSERT_TRUE(module->waitUntil([&](const Observed& o) { return o.ordinaryIn >= accepted; }, 5000));
  const std::vector<Packet> received = module->takeReceived();
  for (const auto& put : puts) {
    if (put.second != aErrNone) continue;
    EXPECT_NE(received.end(),
              std::find(received.begin(), received.end(), Packet{kAddress, {kCmdData, put.first}}))
        << "put " << int(put.first) << " reported as sent but never arrived";
  }

  // The module sent nothing the caller has not taken: no synchronisation answers, no
  // heartbeats, no packet made of stale bytes.
  const std::vector<PacketPtr> left = leftIn(link.id());
  EXPECT_TRUE(left.empty()) << describe(left);
  module->setHeartbeatPeriod(0);
}

// The connection is cut in the middle of a packet; the module comes back at once and
// starts talking on the new connection. The half packet is never completed with bytes of
// the new connection into a packet the module did not send.
TEST(LinkRecovery, ConnectionCutMidPacketInventsNothing) {
  auto module = Module::startTcp(Options{kAddress});
  ASSERT_TRUE(module);
  LinkUse link(openLink(*module, 0x5100));
  ASSERT_NE(0u, link.id());
  ASSERT_TRUE(echoWorks(link.id(), kAddress, 1));

  // Three of the six bytes of {address, 4, data 5 1 2 3}; let the link take them in.
  ASSERT_TRUE(module->sendRaw({kAddress, 4, kCmdData}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  module->disconnect();
  // Heartbeats from the moment the new connection is taken in.
  module->setHeartbeatPeriod(5);
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.connections >= 2; }, 10000));
  ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link.id()) == aLINK_RUNNING; }, 10000));
  const uint64_t answeredBefore = module->observed().heartbeatAnswers;
  ASSERT_TRUE(module->waitUntil(
      [&](const Observed& o) { return o.heartbeatAnswers >= answeredBefore + 3; }, 5000));
  ASSERT_TRUE(echoWorks(link.id(), kAddress, 2));
  module->setHeartbeatPeriod(0);
  const std::vector<PacketPtr> left = leftIn(link.id());
  EXPECT_TRUE(left.empty()) << describe(left);
}

// True once the link has been running, with no new address query reaching the module, for
// half a second (several rounds of queries) on end; false if that takes over ten seconds.
bool runsSteadily(aLinkRef id, Module& module) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto quietSince = std::chrono::steady_clock::now();
  uint64_t queries = module.observed().addressQueries;
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t now = module.observed().addressQueries;
    if (aLink_GetStatus(id) != aLINK_RUNNING || now != queries) {
      queries = now;
      quietSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quietSince >= std::chrono::milliseconds(500)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A synchronisation the in-pipe starts by itself (junk on the line) while the module sends
// heartbeats often: its own answers never reach the caller, and a burst of junk does not
// multiply the address queries.
TEST(LinkRecovery, SelfStartedSyncKeepsItsAnswersAndPacesItsQueries) {
  for (bool overPty : {false, true}) {
    SCOPED_TRACE(overPty ? "pseudo-terminal" : "TCP");
    Options options{kAddress, 5};
    auto module = overPty ? Module::startPty(options) : Module::startTcp(options);
    ASSERT_TRUE(module);
    LinkUse link(openLink(*module, overPty ? 0x5201 : 0x5200));
    ASSERT_NE(0u, link.id());
    ASSERT_TRUE(echoWorks(link.id(), kAddress, 1));

    const uint64_t queriesBefore = module->observed().addressQueries;
    const auto start = std::chrono::steady_clock::now();
    // Forty bytes with odd addresses in a row.
    if (overPty) {
      for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(module->sendFrame({0xAB, 0x00}));
    } else {
      ASSERT_TRUE(module->sendRaw(simmodule::Bytes(80, 0xAB)));
    }
    ASSERT_TRUE(module->waitUntil(
        [&](const Observed& o) { return o.addressQueries >= queriesBefore + 6; }, 5000));
    // The junk may reach the link in several reads, each starting a synchronisation of its
    // own, and an await ends at once while one runs: wait until the link has kept running
    // for longer than a round of queries takes.
    ASSERT_TRUE(runsSteadily(link.id(), *module));
    // The echo's reply comes after the answers to every query sent before it.
    ASSERT_TRUE(echoWorks(link.id(), kAddress, 2));
    // A caller that asks for the module's address itself, once the synchronisation's own
    // answers are in, gets its answer.
    PacketPtr query(aPacket_Create());
    ASSERT_TRUE(query);
    query->address = aPACKET_ADDRESS_QUERY;
    ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), query.get()));
    PacketPtr address(aLink_AwaitFirst(
        link.id(), [](const aPacket* p, const void*) { return p->dataSize == 0; }, nullptr, 5000));
    ASSERT_TRUE(address);
    EXPECT_EQ(kAddress, address->address);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t queries = module->observed().addressQueries - queriesBefore;
    // One round of six per 100 ms at most, with a round of slack.
    EXPECT_LE(queries, 6 * (static_cast<uint64_t>(seconds * 10) + 2)) << seconds << " s";

    const std::vector<PacketPtr> left = leftIn(link.id());
    EXPECT_TRUE(left.empty()) << describe(left);
    module->setHeartbeatPeriod(0);
  }
}

// A stream whose writes fail on demand and whose reads find nothing; what it writes is kept.
struct FlakyWire {
  std::mutex mutex;
  bool failing = false;
  std::vector<uint8_t> written;

  static aErr get(char*, void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aErrNotReady;
  }
  static aErr write(const char* data, size_t length, void* reference) {
    auto* wire = static_cast<FlakyWire*>(reference);
    std::lock_guard<std::mutex> lock(wire->mutex);
    if (wire->failing) return aErrConnection;
    wire->written.insert(wire->written.end(), data, data + length);
    return aErrNone;
  }
  static aErr put(const char* byte, void* reference) { return write(byte, 1, reference); }
  static aErr remove(void*) { return aErrNone; }

  void setFailing(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    failing = on;
  }
  bool holds(const std::vector<uint8_t>& wire) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::search(written.begin(), written.end(), wire.begin(), wire.end()) != written.end();
  }
};

// A put whose write fails is never reported as sent and then lost: either the caller gets
// the error, or the packet goes out once writing works again. Written on the caller's thread
// (single writes) and by the out-pipe (pooled writes).
TEST(LinkRecovery, FailedWritesAreReportedOrRetried) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "single");
    FlakyWire wire;
    aStreamRef stream =
        aStream_Create(FlakyWire::get, FlakyWire::put, FlakyWire::write, FlakyWire::remove, &wire);
    ASSERT_TRUE(stream);
    LinkUse link(aLink_Create(stream));
    ASSERT_NE(0u, link.id());
    ASSERT_TRUE(eventually([&] { return wire.holds({cmdFORCEROUTE, 1, 1}); }));
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link.id(), pooled));

    wire.setFailing(true);
    std::vector<std::pair<std::vector<uint8_t>, aErr>> puts;
    for (uint8_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t> bytes = {kAddress, 2, kCmdData, static_cast<uint8_t>(0x60 + i)};
      puts.emplace_back(
          bytes, aLink_PutPacket(link.id(), makePacket(kAddress, {bytes[2], bytes[3]}).get()));
      std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the out-pipe tries too
    }
    if (!pooled) {
      EXPECT_NE(aErrNone, puts[0].second); // the caller's own write failed
    }
    wire.setFailing(false);
    for (const auto& put : puts) {
      if (put.second != aErrNone) continue;
      EXPECT_TRUE(eventually([&] { return wire.holds(put.first); }))
          << "packet " << int(put.first[3]) << " reported as sent but never written";
    }
    // Writing works again, from the caller's thread too.
    ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), makePacket(kAddress, {kCmdData, 0x70}).get()));
    EXPECT_TRUE(eventually([&] { return wire.holds({kAddress, 2, kCmdData, 0x70}); }));
  }
}

// A stop whose flush gives up (every write fails) says how many queued packets it dropped.
TEST(LinkRecovery, StopThatGivesUpItsFlushCountsWhatItDropped) {
  FlakyWire wire;
  aStreamRef stream =
      aStream_Create(FlakyWire::get, FlakyWire::put, FlakyWire::write, FlakyWire::remove, &wire);
  LinkUse link(aLink_Create(stream));
  ASSERT_NE(0u, link.id());
  ASSERT_TRUE(eventually([&] { return wire.holds({cmdFORCEROUTE, 1, 1}); }));
  ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link.id(), true));
  wire.setFailing(true);
  for (uint8_t i = 0; i < 20; ++i)
    ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), makePacket(kAddress, {kCmdData, i}).get()));

  testing::internal::CaptureStdout();
  aTessarineDebuggingLevel = aDEBUG_LINK;
  aTessarineDebuggingEnable = 1;
  const aErr stopped = aLink_Stop(link.id());
  aTessarineDebuggingEnable = 0;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(aErrNone, stopped);
  // The twenty packets and the route command 0.
  EXPECT_NE(std::string::npos, out.find("aLink(" + std::to_string(link.id()) +
                                        ") stop: flush gave up, 21 queued packets dropped\n"))
      << out;
}

} // namespace
