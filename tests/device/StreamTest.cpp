// Stream values: keys, sample decoding, the callback queue, and streams from the simulated
// module reaching callbacks and the value cache, also for two Links sharing one engine link.
#include "device/LocklessQueue_SPSC.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "tests/device/DeviceSupport.h"
#include "tests/support/PacketPtr.h"

#include <atomic>
#include <mutex>

namespace devicetest {
namespace {

using Merovant::LocklessQueue_SPSC;
using Merovant::Tessarine::SystemClass;

TEST(StreamKeys, ElementsGoInAndComeOut) {
  const uint64_t key = Link::createStreamKey(4, 3, 27, 1, 9);
  EXPECT_EQ(key, 0x0904031B01ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 4);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 3);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 27);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 1);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 9);
  EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
  uint32_t high = 0, low = 0;
  Link::getTimestampParts(0x0102030405060708ull, &high, &low);
  EXPECT_EQ(high, 0x01020304u);
  EXPECT_EQ(low, 0x05060708u);
}

TEST(StreamSamples, DecodedByTypeAndLength) {
  const std::vector<uint8_t> ts = {0, 0, 0, 1, 0, 0, 0, 2};
  auto sample = [&](uint8_t type, std::vector<uint8_t> head, std::vector<uint8_t> value) {
    std::vector<uint8_t> d = {3, 27, 0x40, type};
    d.insert(d.end(), head.begin(), head.end());
    d.insert(d.end(), ts.begin(), ts.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(0);
    return makePacket(4, d);
  };
  struct Case {
    const char* name;
    PacketPtr packet;
    aErr expected;
    uint32_t value;
    uint8_t subindex;
  };
  Case cases[] = {
      {"byte", sample(1, {}, {0x7F}), aErrNone, 0x7F, 0},
      {"short", sample(2, {}, {0x12, 0x34}), aErrNone, 0x1234, 0},
      {"int", sample(3, {}, {0xFF, 0xFF, 0xFF, 0xFE}), aErrNone, 0xFFFFFFFE, 0},
      {"byte with subindex", sample(5, {7}, {0x01}), aErrNone, 1, 7},
      {"short with subindex", sample(6, {2}, {0xAB, 0xCD}), aErrNone, 0xABCD, 2},
      {"int with subindex", sample(7, {3}, {0, 0, 1, 0}), aErrNone, 256, 3},
      {"short with subindex one byte short", sample(6, {2}, {0xAB}), aErrPacket, 0, 0},
      {"int too long", sample(3, {}, {1, 2, 3, 4, 5}), aErrPacket, 0, 0},
      {"bytes", makePacket(4, {3, 27, 0x40, 3, 1, 2, 3, 0x81}), aErrSize, 0, 0},
      {"not a stream packet", makePacket(4, {4, 27, 0x40, 3, 1, 0}), aErrPacket, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0xEE;
    EXPECT_EQ(Link::getStreamSample(c.packet.get(), &timestamp, &value, &subindex), c.expected);
    EXPECT_EQ(Link::isStreamSample(c.packet.get()), c.expected == aErrNone);
    if (c.expected != aErrNone) continue;
    EXPECT_EQ(timestamp, 0x0000000100000002ull);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(subindex, c.subindex);
  }
}

TEST(CallbackQueue, HoldsOneLessThanItsSlotsAndKeepsOrder) {
  LocklessQueue_SPSC<int> queue(500);
  int pushed = 0;
  for (int i = 0; i < 600; ++i) {
    int v = i;
    if (queue.push(std::move(v))) ++pushed;
  }
  EXPECT_EQ(pushed, 499);
  int v = -1;
  for (int i = 0; i < 499; ++i) {
    ASSERT_TRUE(queue.pop(v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(queue.pop(v));
}

TEST(CallbackQueue, OneProducerOneConsumerLoseNothing) {
  LocklessQueue_SPSC<uint32_t> queue(64);
  constexpr uint32_t kCount = 200000;
  std::thread producer([&] {
    for (uint32_t i = 1; i <= kCount;) {
      uint32_t v = i;
      if (queue.push(std::move(v)))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  uint32_t expected = 1;
  while (expected <= kCount) {
    uint32_t v = 0;
    if (queue.pop(v)) {
      ASSERT_EQ(v, expected);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
}

// Values a callback saw, in order.
struct Seen {
  std::mutex mutex;
  std::vector<uint32_t> values;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size();
  }
  bool increasing() {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 1; i < values.size(); ++i)
      if (values[i] <= values[i - 1]) return false;
    return true;
  }
};

Link::StreamCallback recorder() {
  return [](const aPacket* packet, void* reference) -> uint8_t {
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) {
      Seen* seen = static_cast<Seen*>(reference);
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->values.push_back(value);
    }
    return 0;
  };
}

// Callbacks record into `seen`, which outlives the fixture's Module and so its Link.
class Streams : public SimFixture {
protected:
  Seen seen;
};

TEST_F(Streams, RegistrationIsCheckedBeforeAnythingIsSent) {
  const uint64_t before = io->observed().packetsIn;
  EXPECT_EQ(link().registerStreamCallback(3, 3, 27, 0, true, recorder(), nullptr), aErrParam);
  EXPECT_EQ(link().registerStreamCallback(0xFF, 3, 27, 0, true, recorder(), nullptr), aErrParam);
  EXPECT_EQ(io->observed().packetsIn, before);
  EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

  // The module refuses a stream of every index: nothing stays registered.
  EXPECT_EQ(link().registerStreamCallback(4, 3, 27, 0xFF, true, recorder(), nullptr),
            simmodule::code::kRange);
  EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

TEST_F(Streams, SamplesReachTheCallbackAndTheCacheThatEntityReadsUse) {
  persona->setStreamPeriodUs(2000);
  ASSERT_EQ(link().registerStreamCallback(4, 3, 27, 0, true, recorder(), &seen), aErrNone);
  uint8_t streaming = 0;
  ASSERT_EQ(link().isLinkStreaming(4, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);
  ASSERT_TRUE(eventually([&] { return seen.count() >= 20; }));
  EXPECT_TRUE(seen.increasing());

  // The sample created a cache entry for the exact key; reads are served from it without
  // asking the module, fresh once and stale after.
  SystemClass system;
  system.init(module.get(), 0);
  ASSERT_TRUE(eventually([&] {
    uint32_t v;
    return link().getStreamValue(4, 3, 27, 0, 0, &v) != aErrNotFound;
  }));
  ASSERT_EQ(link().enableStream(4, 3, 27, 0, false), aErrNone);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  ASSERT_EQ(link().isLinkStreaming(4, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
}

TEST_F(Streams, ACachedValueIsReadFreshThenStaleWithoutAsking) {
  persona->setStreamPeriodUs(2000);
  // A registration for every option of the entity: samples of option 27 reach it and
  // leave their value in the cache.
  ASSERT_EQ(link().registerStreamCallback(4, 3, 0xFF, 0, true, recorder(), &seen), aErrNone);
  ASSERT_TRUE(eventually([&] { return seen.count() >= 3; }));
  persona->setStreamPeriodUs(1000000); // slow enough that no sample lands between reads
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SystemClass system;
  system.init(module.get(), 0);
  const uint64_t asked = io->observed().packetsIn;
  int32_t first = 0, second = 0;
  const aErr firstErr = system.getTemperature(&first);
  EXPECT_TRUE(firstErr == aErrNone || firstErr == aErrStreamStale);
  EXPECT_EQ(system.getTemperature(&second), aErrStreamStale);
  EXPECT_EQ(first, second);
  EXPECT_GT(first, 0); // a streamed count, not the module's -4500
  EXPECT_EQ(io->observed().packetsIn, asked);
  Link::StreamStatusEntry entries[4];
  size_t count = 0;
  ASSERT_EQ(link().getStreamStatus(4, 3, 0xFF, 0xFF, 0xFF, entries, 4, &count), aErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(4, 3, 27, 0, 0));
}

// The module streams fast to two Links that share one engine link. One disconnects and is
// destroyed, its callback's target with it; the other keeps receiving every value in order.
TEST_F(Streams, TwoLinksShareAnEngineLinkAndOneLeaves) {
  persona->setStreamPeriodUs(200);
  // Declared before the Links, so that it outlives the second one, whose worker may still be
  // delivering values when the test ends.
  Seen secondSeen;
  auto first = std::make_unique<Link>(tcpSpec(io->port()), "First");
  auto second = std::make_unique<Link>(tcpSpec(io->port()), "Second");
  for (Link* l : {first.get(), second.get()}) {
    ASSERT_EQ(l->setConfig(directConfig()), aErrNone);
    ASSERT_EQ(l->connect(), aErrNone);
  }
  EXPECT_EQ(io->observed().connections, 1u); // one engine link for all of them
  auto firstSeen = std::make_unique<Seen>();
  ASSERT_EQ(first->registerStreamCallback(4, 3, 27, 0, true, recorder(), firstSeen.get()),
            aErrNone);
  ASSERT_EQ(second->registerStreamCallback(4, 3, 27, 0, true, recorder(), &secondSeen), aErrNone);
  ASSERT_TRUE(eventually([&] { return firstSeen->count() >= 200 && secondSeen.count() >= 200; }));
  EXPECT_TRUE(firstSeen->increasing());

  ASSERT_EQ(first->disconnect(), aErrNone);
  first.reset();
  firstSeen.reset();
  const size_t before = secondSeen.count();
  ASSERT_TRUE(eventually([&] { return secondSeen.count() >= before + 500; }));
  EXPECT_TRUE(secondSeen.increasing());
  EXPECT_TRUE(second->isConnected());
  persona->stopStreaming();
}

// A Link destroyed while samples pour in, without disconnecting first.
TEST_F(Streams, ALinkDestroyedWhileStreamingStopsItsWorker) {
  persona->setStreamPeriodUs(100);
  for (int round = 0; round < 3; ++round) {
    auto extra = std::make_unique<Link>(tcpSpec(io->port()), "Extra");
    ASSERT_EQ(extra->setConfig(directConfig()), aErrNone);
    ASSERT_EQ(extra->connect(), aErrNone);
    auto seen = std::make_unique<Seen>();
    ASSERT_EQ(extra->registerStreamCallback(4, 3, 27, 0, true, recorder(), seen.get()), aErrNone);
    ASSERT_TRUE(eventually([&] { return seen->count() >= 50; }));
    extra.reset();
    seen.reset();
  }
  persona->stopStreaming();
}

} // namespace
} // namespace devicetest
