// What one client's frames may cost the server: frames are refused whole when they are
// longer than a batch, carry too many packets or are no packets at all, and a frame far
// beyond that never takes the server's memory; other clients are answered meanwhile as usual.
#include "Fixture.h"

#include "link/aServer_ZeroMQ.h"
#include "link/aZeroMQHandles.h"
#include "tests/support/PeerProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <thread>

using namespace linkserver_test;

namespace {

using Clock = std::chrono::steady_clock;

// A raw client, as any program on the network could be.
aZsockPtr rawClient(uint16_t port) {
  aZeroMQ_KeepSignalHandlers();
  aZsockPtr dealer(zsock_new(ZMQ_DEALER));
  if (dealer && zsock_connect(dealer.get(), "tcp://127.0.0.1:%u", port) != 0) dealer.reset();
  return dealer;
}

bool sendFrame(zsock_t* socket, const std::vector<uint8_t>& frame) {
  return zmq_send(zsock_resolve(socket), frame.data(), frame.size(), 0) ==
         static_cast<int>(frame.size());
}

// `count` empty packets to address 4: the densest frame there is.
std::vector<uint8_t> emptyPackets(size_t count) {
  std::vector<uint8_t> frame(2 * count, 0);
  for (size_t i = 0; i < frame.size(); i += 2)
    frame[i] = 4;
  return frame;
}

// The peak resident memory of a process in KiB (VmHWM), 0 when it cannot be read.
size_t peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINKSERVER_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(LINKSERVER_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The linkserver wrapper in front of the module at `port`. Under the address sanitizer its
// memory is measured without the sanitizer's quarantine, which would keep every freed block
// (the other client's echoes) resident.
std::unique_ptr<PeerProcess> startServer(uint16_t port) {
  const char* saved = std::getenv("ASAN_OPTIONS");
  const std::string before = saved ? saved : "";
  if (kAddressSanitizer)
    setenv("ASAN_OPTIONS",
           (before + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  auto server = std::make_unique<PeerProcess>(
      std::vector<std::string>{std::string(BINARY_DIR) + "/peers/linkserver", "--tcp",
                               std::to_string(port), "--serial", "0BADF00D", "--lifetime", "120"});
  if (kAddressSanitizer) {
    if (saved)
      setenv("ASAN_OPTIONS", before.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
  }
  return server;
}

// One 32 MiB frame of empty packets against a server in another process: its peak memory
// stays near where it was, and a second client's echoes keep coming back in their usual
// time while the frame is dealt with.
TEST(FrameLimits, HugeFrameCostsTheServerNoMemoryAndOthersNoTime) {
  if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace";
  SimulatedModule sim;
  ASSERT_TRUE(sim.module);
  std::unique_ptr<PeerProcess> server = startServer(sim.module->port());
  ASSERT_TRUE(server->started());
  const std::string line = server->readLine();
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(5)));

  aLinkRef other = aLink_CreateClient(loopback(), port, 0);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(put(other, 4, echoData('B', 0)));
  ASSERT_TRUE(next(other, 8000));
  const size_t before = peakKiB(server->pid());
  ASSERT_GT(before, 0u);

  // The other client echoes without pause until the flood has been dealt with.
  std::atomic<bool> done{false};
  std::atomic<long long> slowestMs{0};
  std::atomic<int> lost{0};
  std::thread echoes([&] {
    for (uint8_t seq = 1; !done; ++seq) {
      const auto start = Clock::now();
      if (!put(other, 4, echoData('B', seq))) break;
      PacketPtr reply = next(other, 20000);
      if (!reply || dataOf(reply.get()) != echoData('B', seq)) {
        ++lost;
        break;
      }
      const long long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (ms > slowestMs) slowestMs = ms;
    }
  });

  // The flood, then an echo of the flooder's own: the server has dealt with the frame when
  // that echo comes back (the frame was taken in) or when it drops the connection.
  aZsockPtr flooder = rawClient(port);
  ASSERT_TRUE(flooder);
  aZactorPtr monitor(zactor_new(zmonitor, flooder.get()));
  ASSERT_TRUE(monitor);
  zstr_sendx(monitor.get(), "LISTEN", "DISCONNECTED", NULL);
  zstr_sendx(monitor.get(), "START", NULL);
  zsock_wait(monitor.get());
  ASSERT_TRUE(sendFrame(flooder.get(), emptyPackets(16u << 20))); // 32 MiB
  ASSERT_TRUE(sendFrame(flooder.get(), {4, 3, kCmdEcho, 'F', 1}));
  aZpollerPtr poller(zpoller_new(flooder.get(), monitor.get(), NULL));
  ASSERT_TRUE(poller);
  void* which = zpoller_wait(poller.get(), 60000);
  done = true;
  echoes.join();
  EXPECT_TRUE(which) << "the server neither answered nor dropped the flooder";
  const size_t after = peakKiB(server->pid());
  std::printf("server peak %zu KiB before, %zu KiB after; slowest echo meanwhile %lld ms\n", before,
              after, slowestMs.load());
  EXPECT_EQ(lost, 0);
  EXPECT_LT(after, before + 32 * 1024) << "the server grew with the frame";
  // Usually a few milliseconds; a whole second only on a very busy machine.
  EXPECT_LT(slowestMs, 3000) << "the other client waited for the flood";

  aLink_Destroy(&other);
  server->closeInput();
  EXPECT_EQ(server->readLine(), "stopped\n");
  EXPECT_EQ(server->wait(), 0);
}

class InProcessLimits : public testing::Test {
protected:
  void SetUp() override {
    if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace";
    ASSERT_TRUE(sim.module);
    device = aLink_CreateTCPIP(kSerial, loopback(), sim.module->port());
    ASSERT_NE(device, 0u);
    server = aServer_Create(device, 0, true);
    ASSERT_TRUE(server);
    ASSERT_EQ(aServer_Attach(server), aErrNone);
    ASSERT_EQ(aServer_Start(server), aErrNone);
  }
  void TearDown() override {
    if (device) aLink_Destroy(&device); // releases the server
  }

  // Frames refused whole, and requests refused (their client had too many waiting).
  std::pair<size_t, size_t> refusals() {
    size_t frames = 0, requests = 0;
    aServer_GetCounts(server, nullptr, nullptr, nullptr, &requests);
    aServer_GetRefusedFrames(server, &frames);
    return {frames, requests};
  }

  // Sends a message from a raw client and waits until the broker has refused it whole or
  // taken its packets (a frame of more requests than a client may have waiting gets some
  // of them refused). True when it was refused whole.
  bool refusedWhole(const std::function<void()>& send) {
    const auto before = refusals();
    send();
    std::pair<size_t, size_t> now;
    EXPECT_TRUE(eventually(
        [&] {
          now = refusals();
          return now != before;
        },
        8000));
    return now.first > before.first;
  }

  SimulatedModule sim;
  aLinkRef device = 0;
  aServerRef server = nullptr;
};

// Echo requests filling a frame of `size` bytes, tagged `tag`; the last one is shorter.
std::vector<uint8_t> echoBatch(size_t size, uint8_t tag) {
  std::vector<uint8_t> frame;
  uint8_t seq = 1;
  while (frame.size() < size) {
    const size_t room = size - frame.size();
    const size_t length = std::min<size_t>(aPACKET_MAX_DATA, room - 2);
    std::vector<uint8_t> packet = {4, static_cast<uint8_t>(length), kCmdEcho, tag, seq++};
    packet.resize(2 + length, 0x5A);
    frame.insert(frame.end(), packet.begin(), packet.end());
  }
  return frame;
}

// `count` three-byte echo requests, the densest frame the module answers at once.
std::vector<uint8_t> shortEchoes(size_t count) {
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < count; ++i)
    frame.insert(frame.end(), {4, 1, kCmdEcho});
  return frame;
}

TEST_F(InProcessLimits, FramesBeyondABatchAreRefusedWholeAndCounted) {
  aZsockPtr client = rawClient(aServer_GetPort(server));
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool refused;
  };
  const Case cases[] = {
      {"largest batch", echoBatch(aSERVER_MAX_FRAME, 'L'), false},
      {"one byte over a batch", echoBatch(aSERVER_MAX_FRAME + 1, 'O'), true},
      {"most packets", shortEchoes(aSERVER_MAX_FRAME_PACKETS), false},
      {"one packet too many", shortEchoes(aSERVER_MAX_FRAME_PACKETS + 1), true},
      {"not whole packets", {4, 9, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusedWhole([&] { EXPECT_TRUE(sendFrame(client.get(), c.frame)); }), c.refused);
  }
  // A message of three parts is no frame of packets either.
  EXPECT_TRUE(refusedWhole(
      [&] { zsock_send(client.get(), "bbb", "\x04\x00", 2, "\x04\x00", 2, "\x04\x00", 2); }));

  // Beyond the hard limit the connection ends before the frame is read: nothing reaches the
  // broker, and the server goes on serving.
  const auto before = refusals();
  ASSERT_TRUE(sendFrame(client.get(), emptyPackets(aSERVER_FRAME_HARD_LIMIT)));
  aLinkRef other = aLink_CreateClient(loopback(), aServer_GetPort(server), 0);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(put(other, 4, echoData('B', 1)));
  PacketPtr reply = next(other, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('B', 1));
  EXPECT_EQ(refusals().first, before.first);
  aLink_Destroy(&other);
}

} // namespace
