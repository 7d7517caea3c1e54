// The link engine against the simulated module, over TCP and over a pseudo-terminal with
// COBS framing.
#include "EngineSupport.h"
#include "tests/support/ThreadState.h"

#include <atomic>
#include <mutex>

using namespace enginetest;
using simmodule::Module;
using simmodule::Observed;
using simmodule::Options;
using simmodule::Packet;

namespace {

// The module's address: SetUp gives it to the simulated module, and every packet the tests send or
// expect carries it.
constexpr uint8_t kAddress = 6;
constexpr uint8_t kCmdData = 5;
constexpr uint8_t kCmdEcho = simmodule::kCmdEcho;

// The parameter picks the transport: false starts the module over TCP, true over a
// pseudo-terminal. Each test gets a fresh module from SetUp, held by the fixture until the test
// ends.
class LinkOverTransport : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    Options options;
    options.address = kAddress;
    module = GetParam() ? Module::startPty(options) : Module::startTcp(options);
    // A fatal failure here stops SetUp, and gtest then skips the test body, so no test runs
    // without a module.
    ASSERT_TRUE(module);
  }

  std::unique_ptr<Module> module;
};

TEST_P(LinkOverTransport, CreatesSyncsAndAnswersHeartbeats) {
  LinkUse link(openLink(*module, 0x1000));
  ASSERT_NE(0u, link.id());
  EXPECT_EQ(aLINK_RUNNING, aLink_GetStatus(link.id()));
  // The link sends one route command when it opens. The module records its value, 1 here; the
  // destroy test shows 0 as the last one.
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.forceRoutes.size() == 1; }, 5000));
  EXPECT_EQ(1, module->observed().forceRoutes[0]);

  // Sync is checked to have sent at least one address query and to return with the link running.
  EXPECT_EQ(aErrNone, aLink_Sync(link.id()));
  EXPECT_GE(module->observed().addressQueries, 1u);
  EXPECT_EQ(aLINK_RUNNING, aLink_GetStatus(link.id()));
  // Sync leaves nothing of its exchange behind.
  EXPECT_EQ(nullptr, PacketPtr(aLink_GetPacket(link.id())));

  module->setHeartbeatPeriod(10);
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.heartbeatAnswers >= 5; }, 5000));
  // The period goes back to 0 before heartbeatWrong is read, so the module sends no more
  // heartbeats after the checks.
  module->setHeartbeatPeriod(0);
  EXPECT_EQ(0u, module->observed().heartbeatWrong);
  // Heartbeats are answered by the engine and never reach the caller.
  EXPECT_EQ(nullptr, PacketPtr(aLink_GetPacket(link.id())));
}

TEST_P(LinkOverTransport, PacketsFlowBothWaysInOrder) {
  LinkUse link(openLink(*module, 0x1001));
  ASSERT_NE(0u, link.id());
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    // Outgoing packets carry a third byte, 0x20, that incoming ones lack, so each side's checks
    // match only traffic going that way.
    PacketPtr out = makePacket(kAddress, {kCmdData, static_cast<uint8_t>(i), 0x20});
    ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), out.get()));
  }
  // The module starts sending only after all hundred puts are made, so traffic in both directions
  // is in flight at once.
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(module->send(Packet{kAddress, {kCmdData, static_cast<uint8_t>(i)}}));

  for (int i = 0; i < kCount; ++i) {
    PacketPtr in(aLink_AwaitPacket(link.id(), 5000));
    ASSERT_TRUE(in) << i;
    EXPECT_EQ(kAddress, in->address);
    EXPECT_EQ((std::vector<uint8_t>{kCmdData, static_cast<uint8_t>(i)}), dataOf(in.get()));
  }
  // The list is taken only once the module has counted all hundred packets, because received[i] is
  // read below with no size check.
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.ordinaryIn == kCount; }, 5000));
  const std::vector<Packet> received = module->takeReceived();
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ((Packet{kAddress, {kCmdData, static_cast<uint8_t>(i), 0x20}}), received[i]);
}

// Four threads each put 150 packets tagged with their own index and a sequence number. Thread 1
// turns pooled writes on halfway through, so each sender's order must hold across the switch from
// writes on the caller's thread to writes by the out-pipe.
TEST_P(LinkOverTransport, ConcurrentSendersKeepTheirOwnOrder) {
  LinkUse link(openLink(*module, 0x1008));
  ASSERT_NE(0u, link.id());
  constexpr int kSenders = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 1 && i == kEach / 2) aLink_EnablePooledPackets(link.id(), true);
        PacketPtr out =
            makePacket(kAddress, {kCmdData, static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        // A put is retried on any error until it is accepted, so every sender gets all 150 packets
        // out.
        while (aLink_PutPacket(link.id(), out.get()) != aErrNone)
          std::this_thread::yield(); // queue full: let the writer catch up
      }
    });
  }
  for (auto& s : senders)
    s.join();
  ASSERT_TRUE(
      module->waitUntil([](const Observed& o) { return o.ordinaryIn == kSenders * kEach; }, 10000));
  // next[s] is the sequence number expected next from sender s. data[1] names the sender and
  // data[2] holds its number; the ASSERT_LT above keeps the index within the array.
  int next[kSenders] = {};
  for (const Packet& p : module->takeReceived()) {
    ASSERT_EQ(3u, p.data.size());
    ASSERT_LT(p.data[1], kSenders);
    EXPECT_EQ(next[p.data[1]]++, p.data[2]) << "sender " << int(p.data[1]);
  }
}

TEST_P(LinkOverTransport, AwaitFirstPicksTheMatchingPacketAndLeavesTheRest) {
  LinkUse link(openLink(*module, 0x1002));
  ASSERT_NE(0u, link.id());
  // Unrelated traffic first, then the echo the caller waits for.
  module->send(Packet{kAddress, {kCmdData, 1}});
  module->send(Packet{kAddress, {kCmdData, 2}});
  PacketPtr request = makePacket(kAddress, {kCmdEcho, 0x11, 0x22});
  ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), request.get()));

  const uint8_t echo = kCmdEcho;
  PacketPtr reply(aLink_AwaitFirst(link.id(), commandFilter, &echo, 5000));
  ASSERT_TRUE(reply);
  EXPECT_EQ((std::vector<uint8_t>{kCmdEcho, 0x11, 0x22}), dataOf(reply.get()));

  const uint8_t data = kCmdData;
  // A second wait for an echo finds none within 50 ms, which shows the reply was taken out of the
  // queue.
  EXPECT_EQ(nullptr, PacketPtr(aLink_AwaitFirst(link.id(), commandFilter, &echo, 50)));
  PacketPtr first(aLink_AwaitFirst(link.id(), commandFilter, &data, 5000));
  ASSERT_TRUE(first);
  EXPECT_EQ(1, first->data[1]);
  // The first data packet came back with 1, and the drain then finds just one left, so the skipped
  // packets stayed queued in order.
  EXPECT_EQ(1u, aLink_DrainPackets(link.id(), commandFilter, &data));
}

TEST_P(LinkOverTransport, ResynchronisesAfterGarbage) {
  LinkUse link(openLink(*module, 0x1003));
  ASSERT_NE(0u, link.id());
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.forceRoutes.size() == 1; }, 5000));

  // Each fault is injected in turn on the same link. After each one the link must resynchronise
  // and answer an echo before the next fault starts.
  const struct {
    const char* what;
    std::function<bool()> inject;
  } faults[] = {
      {"odd address",
       [&] {
         return module->sendFrame({0xAB, 0x00});
       }},
      {"corrupt frame or zero address", [&] { return module->sendCorrupt(); }},
      {"length above 28",
       [&] {
         return module->sendFrame({kAddress, 29});
       }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    // The count is taken before the fault, so the wait below counts only the queries this fault
    // caused.
    const uint64_t queriesBefore = module->observed().addressQueries;
    ASSERT_TRUE(fault.inject());
    // The engine asks for the module's address (six requests an attempt) until it hears
    // the answer twice over, then runs again.
    ASSERT_TRUE(module->waitUntil(
        [&](const Observed& o) { return o.addressQueries >= queriesBefore + 6; }, 5000));
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link.id()) == aLINK_RUNNING; }));

    // Traffic works again; leftover answers to the requests are empty packets.
    PacketPtr request = makePacket(kAddress, {kCmdEcho, 0x42});
    ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), request.get()));
    const uint8_t echo = kCmdEcho;
    PacketPtr reply(aLink_AwaitFirst(link.id(), commandFilter, &echo, 5000));
    ASSERT_TRUE(reply);
    EXPECT_EQ((std::vector<uint8_t>{kCmdEcho, 0x42}), dataOf(reply.get()));
    // Everything left is drained, such as leftover empty answers, so the next fault starts with an
    // empty queue.
    aLink_DrainPackets(
        link.id(), [](const aPacket*, const void*) { return true; }, nullptr);
  }
}

TEST_P(LinkOverTransport, UserFilterTakesPacketsBeforeTheQueue) {
  LinkUse link(openLink(*module, 0x1004));
  ASSERT_NE(0u, link.id());
  struct Taken {
    std::mutex mutex;
    std::vector<uint8_t> values;
  } taken;
  // Returning true takes the packet before it reaches the queue; false leaves it to be queued. The
  // mutex is there because the test reads values while the filter may still be adding to them.
  aLinkUserFilter filter = [](const aPacket* packet, void* reference) {
    if (packet->dataSize < 2 || packet->data[0] != 7) return false;
    auto* t = static_cast<Taken*>(reference);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->values.push_back(packet->data[1]);
    return true;
  };
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link.id(), filter, &taken));
  module->send(Packet{kAddress, {7, 1}});
  module->send(Packet{kAddress, {kCmdData, 2}});
  module->send(Packet{kAddress, {7, 3}});
  // Only the data packet is queued; the two packets whose first byte is 7 are taken by the filter.
  PacketPtr queued(aLink_AwaitPacket(link.id(), 5000));
  ASSERT_TRUE(queued);
  EXPECT_EQ((std::vector<uint8_t>{kCmdData, 2}), dataOf(queued.get()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(taken.mutex);
    return taken.values.size() == 2;
  }));
  // This short wait confirms that nothing else reached the queue.
  EXPECT_EQ(nullptr, PacketPtr(aLink_AwaitPacket(link.id(), 50)));

  // Installing a null filter removes it, so the next packet starting with 7 is queued as usual.
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link.id(), nullptr, nullptr));
  module->send(Packet{kAddress, {7, 4}});
  PacketPtr after(aLink_AwaitPacket(link.id(), 5000));
  ASSERT_TRUE(after);
  EXPECT_EQ((std::vector<uint8_t>{7, 4}), dataOf(after.get()));
}

TEST_P(LinkOverTransport, DestroyFlushesQueuedPacketsThenTheRouteOff) {
  // Record the order in which everything arrives.
  std::mutex mutex;
  std::vector<Packet> arrivals;
  // The handler records every arrival in order, route commands included, so the test can check
  // where the final route command falls.
  module->addHandler([&](Module&, const Packet& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    arrivals.push_back(packet);
    return false;
  });
  aLinkRef id = openLink(*module, 0x1005);
  ASSERT_NE(0u, id);
  // Pooled mode hands the 40 packets to the out-pipe, which Destroy must flush before it sends
  // route 0.
  ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, true));
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    PacketPtr out = makePacket(kAddress, {kCmdData, static_cast<uint8_t>(i)});
    ASSERT_EQ(aErrNone, aLink_PutPacket(id, out.get()));
  }
  // Destroy also clears the caller's handle to 0.
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
  EXPECT_EQ(0u, id);
  ASSERT_TRUE(module->waitUntil(
      [](const Observed& o) { return o.forceRoutes.size() == 2 && o.ordinaryIn == kCount; }, 5000));
  std::lock_guard<std::mutex> lock(mutex);
  // The 42 arrivals are the opening route 1, the 40 data packets and the closing route 0, in that
  // order.
  ASSERT_EQ(static_cast<size_t>(kCount + 2), arrivals.size());
  EXPECT_EQ((Packet{cmdFORCEROUTE, {1}}), arrivals.front());
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ((Packet{kAddress, {kCmdData, static_cast<uint8_t>(i)}}), arrivals[i + 1]);
  EXPECT_EQ((Packet{cmdFORCEROUTE, {0}}), arrivals.back());
}

TEST_P(LinkOverTransport, DestroyWakesThreadsThatAwait) {
  aLinkRef id = openLink(*module, 0x1006);
  ASSERT_NE(0u, id);
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  // No packet with command 0xEE is sent, so the filtered waiters can end only by time-out or by
  // the destroy.
  const uint8_t never = 0xEE;
  // The thread ids let WaitUntilBlocked confirm that each waiter is asleep in its wait. The test
  // then checks that Destroy wakes them, rather than racing them before they start waiting.
  std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = CurrentThreadId();
      PacketPtr packet(i == 0 ? aLink_AwaitPacket(id, 20000)
                              : aLink_AwaitFirst(id, commandFilter, &never, 20000));
      EXPECT_FALSE(packet);
      ++returned;
    });
  }
  // Destroyed only once every waiter sleeps in its wait.
  for (auto& tid : tids)
    EXPECT_TRUE(WaitUntilBlocked(tid));
  // A copy is destroyed so that id keeps its old value. The last two checks use it to show that a
  // destroyed link reports aLINK_NOSTREAM and refuses puts with aErrParam.
  aLinkRef doomed = id;
  EXPECT_EQ(aErrNone, aLink_Destroy(&doomed));
  // Bound on correctness, not speed: the waiters must not sit out their 20 s.
  EXPECT_TRUE(eventually([&] { return returned == 3; }, 5000));
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(aLINK_NOSTREAM, aLink_GetStatus(id));
  EXPECT_EQ(aErrParam, aLink_PutPacket(id, makePacket(kAddress, {1}).get()));
}

TEST_P(LinkOverTransport, ResetReopensTheStreamAndRunsAgain) {
  LinkUse link(openLink(*module, 0x1007));
  ASSERT_NE(0u, link.id());
  ASSERT_TRUE(module->waitUntil([](const Observed& o) { return o.forceRoutes.size() == 1; }, 5000));
  // Reset returns with the link running. The module then sees a second route command, again with
  // value 1.
  ASSERT_EQ(aErrNone, aLink_Reset(link.id()));
  EXPECT_EQ(aLINK_RUNNING, aLink_GetStatus(link.id()));
  ASSERT_TRUE(module->waitUntil(
      [](const Observed& o) { return o.forceRoutes.size() >= 2 && o.forceRoutes.back() == 1; },
      5000));
  PacketPtr request = makePacket(kAddress, {kCmdEcho, 0x07});
  ASSERT_EQ(aErrNone, aLink_PutPacket(link.id(), request.get()));
  const uint8_t echo = kCmdEcho;
  PacketPtr reply(aLink_AwaitFirst(link.id(), commandFilter, &echo, 5000));
  ASSERT_TRUE(reply);
  EXPECT_EQ((std::vector<uint8_t>{kCmdEcho, 0x07}), dataOf(reply.get()));
}

TEST_P(LinkOverTransport, ModuleThatHangsUpLeavesALinkThatStillTearsDown) {
  aLinkRef id = openLink(*module, 0x1009);
  ASSERT_NE(0u, id);
  // Put results are ignored here: some puts may fail once the module is gone.
  for (int i = 0; i < 50; ++i) // traffic in flight when the module goes
    aLink_PutPacket(id, makePacket(kAddress, {kCmdData, static_cast<uint8_t>(i)}).get());
  module->disconnectMidPacket(Packet{kAddress, {kCmdData, 1, 2, 3}}, 3);
  if (module->isPty()) {
    // The terminal is gone for good: reads fail and the link reports it.
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_READERROR; }));
    const uint8_t any = kCmdData;
    EXPECT_EQ(nullptr, PacketPtr(aLink_AwaitFirst(id, commandFilter, &any, 30000)));
  }
  std::atomic<bool> done{false};
  // Destroy runs on its own thread, so a destroy that hangs shows up as a failed 20 s wait before
  // the join.
  std::thread destroyer([&] {
    EXPECT_EQ(aErrNone, aLink_Destroy(&id));
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }, 20000));
  destroyer.join();
}

TEST_P(LinkOverTransport, SyncSurvivesLateAndLostAnswersWithoutFloodingTheModule) {
  LinkUse link(openLink(*module, 0x100A));
  ASSERT_NE(0u, link.id());
  const struct {
    const char* what;
    std::function<void()> fault;
  } faults[] = {
      {"late answers", [&] { module->delayAll(150); }},
      {"lost answers", [&] { module->dropNext(5); }},
  };
  for (const auto& row : faults) {
    SCOPED_TRACE(row.what);
    row.fault();
    const uint64_t before = module->observed().addressQueries;
    EXPECT_EQ(aErrNone, aLink_Sync(link.id()));
    // The delay is cleared after each sync, so the next row starts with prompt answers.
    module->delayAll(0);
    // Requests are repeated while the module is silent, but paced, not once per idle read.
    EXPECT_LT(module->observed().addressQueries - before, 100u);
    EXPECT_EQ(aLINK_RUNNING, aLink_GetStatus(link.id()));
  }
}

// The name generator gives the two instances the readable suffixes Tcp and Pty in place of the
// parameter values.
INSTANTIATE_TEST_SUITE_P(Transports, LinkOverTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pty" : "Tcp"; });

} // namespace
