// The server in this process, where its record can be looked at: serving and releasing a
// device link, what the broker keeps for clients that vanish or go quiet, flushing the
// waiting clients, and the local discovery probe.
#include "Fixture.h"

#include "link/aServer_ZeroMQ.h"
#include "link/aZeroMQHandles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace linkserver_test;

namespace {

class InProcessServer : public testing::Test {
protected:
  void SetUp() override {
    if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace";
    ASSERT_TRUE(sim.module);
    device = aLink_CreateTCPIP(kSerial, loopback(), sim.module->port());
    ASSERT_NE(device, 0u);
  }
  void TearDown() override {
    for (aLinkRef& link : links)
      if (link) aLink_Destroy(&link);
    if (device) aLink_Destroy(&device);
  }

  // A started server attached to the device link (released with it).
  aServerRef serve() {
    aServerRef server = aServer_Create(device, 0, true);
    EXPECT_TRUE(server);
    if (!server) return nullptr;
    EXPECT_EQ(aServer_Attach(server), aErrNone);
    EXPECT_EQ(aServer_Start(server), aErrNone);
    return server;
  }

  aLinkRef client(uint16_t port) {
    links.push_back(aLink_CreateClient(loopback(), port, 0));
    return links.back();
  }

  static bool counts(aServerRef server, size_t waiting, size_t pools, size_t streaming) {
    size_t w = 99, p = 99, s = 99;
    aServer_GetCounts(server, &w, &p, &s);
    return w == waiting && p == pools && s == streaming;
  }

  SimulatedModule sim;
  aLinkRef device = 0;
  std::vector<aLinkRef> links;
};

TEST_F(InProcessServer, ServingPairsTheClientLinkWithTheDeviceLink) {
  uint16_t port = 0;
  uint32_t servedOn = 0;
  aLinkRef served = aLink_CreateServer(device, &port, 0, &servedOn, true);
  ASSERT_NE(served, 0u);
  EXPECT_NE(port, 0);
  EXPECT_EQ(servedOn, loopback());
  // While served, the module is reached as a client only.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), sim.module->port()), 0u);
  ASSERT_TRUE(put(served, 4, echoData('S', 1)));
  PacketPtr reply = next(served, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('S', 1));
  // A second server for the same device link is refused; the first goes on.
  EXPECT_EQ(aLink_CreateServer(device, nullptr, 0, nullptr, true), 0u);
  // Sharing the served client link by reference adds a use.
  aLinkRef shared = aLink_CreateClient(0, 0, served);
  EXPECT_EQ(shared, served);
  aLink_Destroy(&shared);
  EXPECT_EQ(aLink_GetStatus(served), aLINK_RUNNING);
  // The last use of the client link releases the device link and the server with it.
  aLink_Destroy(&served);
  EXPECT_EQ(aLink_GetStatus(device), aLINK_NOSTREAM);
  EXPECT_EQ(aLink_Destroy(&device), aErrParam);
  aLinkRef again = aLink_CreateTCPIP(kSerial, loopback(), sim.module->port());
  EXPECT_NE(again, 0u);
  aLink_Destroy(&again);
}

// The TCP ports this process listens on: listening sockets of the namespace (from
// /proc/self/net/tcp and tcp6) whose inodes are among this process's descriptors.
std::set<uint16_t> listeningPorts() {
  std::set<std::string> inodes;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      char target[128] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
      const std::string text(target, size > 0 ? static_cast<size_t>(size) : 0);
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(fds);
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue; // 0A: LISTEN
      ports.insert(
          static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Only the front end listens: the sockets that join the server's threads and the client
// stream's are in-process, so no other program can connect to them to read requests or
// forge replies. (The simulated module's listener is the test's own.)
TEST_F(InProcessServer, OnlyTheFrontEndListens) {
  const std::set<uint16_t> before = listeningPorts();
  EXPECT_EQ(before, std::set<uint16_t>{sim.module->port()});
  uint16_t port = 0;
  aLinkRef served = aLink_CreateServer(device, &port, 0, nullptr, true);
  ASSERT_NE(served, 0u);
  device = 0; // released with the client link
  links.push_back(served);
  aLinkRef other = client(port);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(put(other, 4, echoData('O', 1)));
  PacketPtr reply = next(other, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(listeningPorts(), (std::set<uint16_t>{sim.module->port(), port}));
}

// A client that floods the server (one frame of many requests that are never answered)
// has only a few of them waiting; the rest are refused, and another client's request is
// served in turn, after at most the one request already at the module.
TEST_F(InProcessServer, FloodingClientCannotStarveAnother) {
  aServerRef server = serve();
  ASSERT_TRUE(server);
  aLinkRef b = client(aServer_GetPort(server));
  ASSERT_NE(b, 0u);
  aZeroMQ_KeepSignalHandlers();
  aZsockPtr flooder(zsock_new(ZMQ_DEALER));
  ASSERT_TRUE(flooder);
  ASSERT_EQ(zsock_connect(flooder.get(), "tcp://127.0.0.1:%u", aServer_GetPort(server)), 0);
  constexpr int kFlood = 100;
  std::vector<uint8_t> frame;
  for (int i = 0; i < kFlood; ++i)
    frame.insert(frame.end(), {4, 3, kCmdSilent, 'F', static_cast<uint8_t>(i)});
  ASSERT_EQ(zmq_send(zsock_resolve(flooder.get()), frame.data(), frame.size(), 0),
            static_cast<int>(frame.size()));
  size_t refused = 0;
  ASSERT_TRUE(eventually(
      [&] {
        return aServer_GetCounts(server, nullptr, nullptr, nullptr, &refused) == aErrNone &&
               refused > 0;
      },
      8000));
  EXPECT_GE(refused, static_cast<size_t>(kFlood - 10));
  size_t waiting = 0;
  aServer_GetCounts(server, &waiting, nullptr, nullptr, nullptr);
  EXPECT_LE(waiting, 10u);
  // Without turns, B would wait for every one of the flood's 2 s time-outs.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(put(b, 4, echoData('B', 1)));
  PacketPtr reply = next(b, 9000);
  ASSERT_TRUE(reply) << "B's request was not served within a few reply time-outs";
  EXPECT_EQ(dataOf(reply.get()), echoData('B', 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  // And again, while the flooder still has requests waiting.
  ASSERT_TRUE(put(b, 4, echoData('B', 2)));
  reply = next(b, 9000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('B', 2));
  EXPECT_LT(sim.requests(kCmdSilent).size(), 10u);
}

TEST(InProcessServerFailure, ModuleWithoutModelLeavesTheDeviceLinkAsItWas) {
  if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace";
  SimulatedModule sim(false);
  ASSERT_TRUE(sim.module);
  aLinkRef device = aLink_CreateTCPIP(kSerial, loopback(), sim.module->port());
  ASSERT_NE(device, 0u);
  uint16_t port = 0;
  EXPECT_EQ(aLink_CreateServer(device, &port, 0, nullptr, true), 0u);
  EXPECT_EQ(port, 0);
  // Still the caller's, running and not served: a second open shares it.
  EXPECT_EQ(aLink_GetStatus(device), aLINK_RUNNING);
  ASSERT_TRUE(put(device, 4, echoData('D', 1)));
  PacketPtr reply = next(device, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('D', 1));
  aLinkRef shared = aLink_CreateTCPIP(kSerial, loopback(), sim.module->port());
  EXPECT_EQ(shared, device);
  aLink_Destroy(&shared);
  aLink_Destroy(&device);
}

TEST_F(InProcessServer, VanishedClientFreesItsWaitingEntryAndPool) {
  sim.slowMs = 1500;
  aServerRef server = serve();
  ASSERT_TRUE(server);
  aLinkRef a = client(aServer_GetPort(server));
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(beginBytesWrite(a));
  ASSERT_TRUE(put(a, 4, {kCmdSlow, 'A', 1}));
  ASSERT_TRUE(eventually([&] { return counts(server, 1, 1, 0); }, 8000));
  aLink_Destroy(&links[0]);
  // When the answer cannot be delivered, everything kept for the client goes at once, long
  // before the pool would have gone stale.
  size_t waiting = 1, pools = 1;
  EXPECT_TRUE(eventually(
      [&] { return aServer_GetCounts(server, &waiting, &pools, nullptr) == aErrNone && !waiting; },
      15000));
  EXPECT_EQ(pools, 0u);
}

TEST_F(InProcessServer, QuietClientsPoolExpires) {
  aServerRef server = serve();
  ASSERT_TRUE(server);
  aLinkRef a = client(aServer_GetPort(server));
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(beginBytesWrite(a));
  ASSERT_TRUE(eventually([&] { return counts(server, 0, 1, 0); }, 8000));
  // No further traffic at all: the pool still goes, by time.
  EXPECT_TRUE(eventually([&] { return counts(server, 0, 0, 0); }, 20000));
  // The client is still served.
  ASSERT_TRUE(put(a, 4, echoData('A', 1)));
  PacketPtr reply = next(a, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('A', 1));
}

// After a flush the answer to a forgotten request must not go to the client now first in
// line.
TEST_F(InProcessServer, FlushedRequestsAnswerIsNotHandedToTheNextClient) {
  sim.slowMs = 1000;
  aServerRef server = serve();
  ASSERT_TRUE(server);
  aLinkRef a = client(aServer_GetPort(server));
  aLinkRef b = client(aServer_GetPort(server));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(put(a, 4, {kCmdSlow, 'A', 1}));
  ASSERT_TRUE(eventually([&] { return counts(server, 1, 0, 0); }, 8000));
  ASSERT_EQ(aServer_FlushFIFO(server), aErrNone);
  ASSERT_TRUE(eventually([&] { return counts(server, 0, 0, 0); }, 8000));
  ASSERT_TRUE(put(b, 4, {kCmdSlow, 'B', 2})); // waits behind A's request at the module
  PacketPtr reply = next(b, 10000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{kCmdSlow, 'B', 2}));
  EXPECT_FALSE(next(a, 300));
  EXPECT_FALSE(next(b, 300));
}

// The local probe, spoken with plain sockets: a receiver on the reply port, a 4-byte request
// to the request port.
std::vector<uint8_t> probe(int offset) {
  std::vector<uint8_t> answer;
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(aDISCOVERY_PROBE_REPLY_PORT + offset));
  ip_mreq group{};
  inet_pton(AF_INET, aDISCOVERY_PROBE_GROUP, &group.imr_multiaddr);
  group.imr_interface.s_addr = loopback();
  in_addr lo{};
  lo.s_addr = loopback();
  timeval wait{2, 0};
  if (bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
      setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
      setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(aDISCOVERY_PROBE_REQUEST_PORT + offset));
    to.sin_addr = group.imr_multiaddr;
    const uint32_t request = aDISCOVERY_PROBE_REQUEST;
    if (sendto(tx, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        sizeof request) {
      uint8_t buffer[256];
      const ssize_t got = recv(rx, buffer, sizeof buffer, 0);
      if (got > 0) answer.assign(buffer, buffer + got);
    }
  }
  close(rx);
  close(tx);
  return answer;
}

TEST_F(InProcessServer, LocalProbeIsAnsweredWithTheSpecifierOnceTheModelIsKnown) {
  aServerRef server = serve();
  ASSERT_TRUE(server);
  // The first server takes offset 0; until it knows the model it stays silent.
  EXPECT_TRUE(probe(0).empty());
  ASSERT_EQ(aServer_SetModuleAddress(server, 4), aErrNone);
  ASSERT_EQ(aServer_SetModel(server, kModel), aErrNone);
  const std::vector<uint8_t> answer = probe(0);
  ASSERT_EQ(answer.size(), sizeof(linkSpec));
  linkSpec spec;
  std::memcpy(&spec, answer.data(), sizeof spec);
  EXPECT_EQ(spec.type, aLINKTYPE_SERVED_TCPIP);
  EXPECT_EQ(spec.serial_num, kSerial);
  EXPECT_EQ(spec.module, 4u);
  EXPECT_EQ(spec.model, kModel);
  EXPECT_EQ(spec.router, 0u);
  EXPECT_EQ(spec.t.ip.ip_address, loopback());
  EXPECT_EQ(spec.t.ip.ip_port, aServer_GetPort(server));
  // A second server finds the first port taken and answers on the next one.
  SimulatedModule other;
  aLinkRef otherDevice = aLink_CreateTCPIP(kSerial + 1, loopback(), other.module->port());
  ASSERT_NE(otherDevice, 0u);
  uint16_t otherPort = 0;
  aLinkRef otherServed = aLink_CreateServer(otherDevice, &otherPort, 0, nullptr, true);
  ASSERT_NE(otherServed, 0u);
  const std::vector<uint8_t> second = probe(1);
  ASSERT_EQ(second.size(), sizeof(linkSpec));
  std::memcpy(&spec, second.data(), sizeof spec);
  EXPECT_EQ(spec.serial_num, kSerial + 1);
  EXPECT_EQ(spec.t.ip.ip_port, otherPort);
  aLink_Destroy(&otherServed);
}

} // namespace
