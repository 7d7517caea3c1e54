// A module served by another process: the linkserver wrapper opens the simulated module
// (which runs in this process, where the test can watch and steer it) and serves its link;
// this process talks to it through client links.
#include "Fixture.h"

#include "link/aServer_ZeroMQ.h"
#include "link/discover.h"
#include "link/aZeroMQHandles.h"
#include "link/zBeaconInterface.h"
#include "tests/support/PeerProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace linkserver_test;

namespace {

class ServedLink : public testing::Test {
protected:
  void SetUp() override {
    if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace";
    ASSERT_TRUE(sim.module);
    server = std::make_unique<PeerProcess>(std::vector<std::string>{
        std::string(BINARY_DIR) + "/peers/linkserver", "--tcp", std::to_string(sim.module->port()),
        "--serial", "0BADF00D", "--lifetime", "120"});
    ASSERT_TRUE(server->started());
    const std::string line = server->readLine();
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }

  void TearDown() override {
    for (aLinkRef& link : links)
      if (link) aLink_Destroy(&link);
    if (server) {
      EXPECT_EQ(stopServer(), 0);
    }
  }

  // Ends the server process: its exit status (0 when it tore everything down).
  int stopServer() {
    server->closeInput();
    EXPECT_EQ(server->readLine(), "stopped\n");
    const int status = server->wait();
    server.reset();
    return status;
  }

  aLinkRef client() {
    links.push_back(aLink_CreateClient(loopback(), port, 0));
    return links.back();
  }

  // Echo round trip: the client receives its own tagged answer.
  void expectEcho(aLinkRef link, uint8_t tag, uint8_t seq) {
    PacketPtr reply = next(link, 8000);
    ASSERT_TRUE(reply) << "no answer for tag " << int(tag);
    EXPECT_EQ(dataOf(reply.get()), echoData(tag, seq));
  }

  SimulatedModule sim;
  std::unique_ptr<PeerProcess> server;
  uint16_t port = 0;
  std::vector<aLinkRef> links;
};

TEST_F(ServedLink, ClientTalksToTheModuleThroughTheServer) {
  aLinkRef a = client();
  ASSERT_NE(a, 0u);
  // The served module cannot be opened directly by its owner's registry either: it is the
  // other process's, and reachable here only as a client. The address query and the model
  // go through like any request.
  ASSERT_TRUE(put(a, 0xAD, {}));
  PacketPtr address = next(a, 8000);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->address, sim.module->address());
  EXPECT_EQ(address->dataSize, 0);
  ASSERT_TRUE(put(a, 4, {3, 0x48, 0x20}));
  PacketPtr model = next(a, 8000);
  ASSERT_TRUE(model);
  EXPECT_EQ(dataOf(model.get()), (std::vector<uint8_t>{3, 0x08, 0, kModel}));
  for (uint8_t seq = 0; seq < 20; ++seq) {
    ASSERT_TRUE(put(a, 4, echoData('A', seq)));
    expectEcho(a, 'A', seq);
  }
  // The route commands of the client links never reached the module: only the server's
  // device link sent one.
  EXPECT_EQ(sim.module->observed().forceRoutes, std::vector<uint8_t>{1});
}

// The served module is found by the networked search of this process and used through the
// specifier it answers with.
TEST_F(ServedLink, DiscoveredByTheLocalProbeAndUsed) {
  linkSpec* spec = aDiscovery_FindModule(LINKTYPE_AORBIT_FIRST, kSerial, loopback());
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->type, aLINKTYPE_SERVED_TCPIP);
  EXPECT_EQ(spec->module, sim.module->address());
  EXPECT_EQ(spec->model, kModel);
  EXPECT_EQ(spec->t.ip.ip_address, loopback());
  EXPECT_EQ(spec->t.ip.ip_port, port);
  aLinkRef link =
      aLink_CreateClient(spec->t.ip.ip_address, static_cast<uint16_t>(spec->t.ip.ip_port), 0);
  links.push_back(link);
  aLinkSpec_Destroy(&spec);
  ASSERT_NE(link, 0u);
  // A UEI get of the system entity's model, through the server.
  uei request{};
  request.module = sim.module->address();
  request.command = 3;
  request.option = 0x48;
  request.specifier = 0x20;
  request.type = ueiTypeNone;
  PacketPtr packet(aUEI_CreatePacket(&request, -1));
  ASSERT_TRUE(packet);
  ASSERT_EQ(aLink_PutPacket(link, packet.get()), aErrNone);
  PacketPtr reply = next(link, 8000);
  ASSERT_TRUE(reply);
  uei answer{};
  ASSERT_EQ(aUEI_Decode(reply.get(), &answer), aErrNone);
  EXPECT_EQ(answer.type, static_cast<uint32_t>(ueiTypeByte));
  EXPECT_EQ(answer.v.byteVal, kModel);
}

// Two clients, requests and awaits in a set order; each client must receive exactly its own
// answers, also around a request that is never answered and one answered too late.
struct Step {
  char client; // 'A' or 'B'
  enum { Send, Expect, ExpectNothing } op;
  uint8_t command;
  uint8_t seq;
};

struct Interleaving {
  const char* name;
  std::vector<Step> steps;
};

class Interleavings : public ServedLink, public testing::WithParamInterface<Interleaving> {};

TEST_P(Interleavings, EachClientGetsOnlyItsOwnReplies) {
  aLinkRef a = client();
  aLinkRef b = client();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  for (const Step& step : GetParam().steps) {
    const aLinkRef link = step.client == 'A' ? a : b;
    const uint8_t tag = static_cast<uint8_t>(step.client);
    SCOPED_TRACE(std::string(1, step.client) + " step seq " + std::to_string(step.seq));
    switch (step.op) {
    case Step::Send:
      ASSERT_TRUE(put(link, 4, {step.command, tag, step.seq}));
      break;
    case Step::Expect: {
      PacketPtr reply = next(link, 10000);
      ASSERT_TRUE(reply);
      EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{step.command, tag, step.seq}));
      break;
    }
    case Step::ExpectNothing: {
      PacketPtr reply = next(link, 300);
      if (reply) ADD_FAILURE() << "unexpected packet " << int(reply->data[0]);
      break;
    }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Interleavings,
    testing::Values(Interleaving{"in_order",
                                 {{'A', Step::Send, kCmdEcho, 1},
                                  {'B', Step::Send, kCmdEcho, 2},
                                  {'A', Step::Expect, kCmdEcho, 1},
                                  {'B', Step::Expect, kCmdEcho, 2}}},
                    Interleaving{"awaited_in_reverse",
                                 {{'A', Step::Send, kCmdEcho, 1},
                                  {'B', Step::Send, kCmdEcho, 2},
                                  {'A', Step::Send, kCmdEcho, 3},
                                  {'B', Step::Expect, kCmdEcho, 2},
                                  {'A', Step::Expect, kCmdEcho, 1},
                                  {'A', Step::Expect, kCmdEcho, 3},
                                  {'B', Step::ExpectNothing, 0, 0}}},
                    // A's request is never answered: B's, queued behind it, still gets B's answer,
                    // and the answers after it are not shifted by one.
                    Interleaving{"unanswered_request",
                                 {{'A', Step::Send, kCmdSilent, 1},
                                  {'B', Step::Send, kCmdEcho, 2},
                                  {'A', Step::Send, kCmdEcho, 3},
                                  {'B', Step::Expect, kCmdEcho, 2},
                                  {'A', Step::Expect, kCmdEcho, 3},
                                  {'B', Step::Send, kCmdEcho, 4},
                                  {'B', Step::Expect, kCmdEcho, 4},
                                  {'A', Step::ExpectNothing, 0, 0}}},
                    // A's answer comes after the server gave up on it: it reaches nobody.
                    Interleaving{"late_answer",
                                 {{'A', Step::Send, kCmdSlow, 1},
                                  {'B', Step::Send, kCmdEcho, 2},
                                  {'B', Step::Expect, kCmdEcho, 2},
                                  {'B', Step::Send, kCmdEcho, 3},
                                  {'A', Step::Send, kCmdEcho, 4},
                                  {'B', Step::Expect, kCmdEcho, 3},
                                  {'A', Step::Expect, kCmdEcho, 4},
                                  {'A', Step::Send, kCmdEcho, 5},
                                  {'A', Step::Expect, kCmdEcho, 5},
                                  {'A', Step::ExpectNothing, 0, 0},
                                  {'B', Step::ExpectNothing, 0, 0}}}),
    [](const testing::TestParamInfo<Interleaving>& info) { return std::string(info.param.name); });

TEST_F(ServedLink, ConcurrentClientsEachGetTheirOwnReplies) {
  aLinkRef a = client();
  aLinkRef b = client();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  auto run = [](aLinkRef link, uint8_t tag, int* good) {
    for (int i = 0; i < 100; ++i) {
      const uint8_t seq = static_cast<uint8_t>(i);
      if (!put(link, 4, echoData(tag, seq))) return;
      PacketPtr reply = next(link, 8000);
      if (!reply || dataOf(reply.get()) != echoData(tag, seq)) return;
      ++*good;
    }
  };
  int goodA = 0, goodB = 0;
  std::thread ta(run, a, 'A', &goodA);
  std::thread tb(run, b, 'B', &goodB);
  ta.join();
  tb.join();
  EXPECT_EQ(goodA, 100);
  EXPECT_EQ(goodB, 100);
}

// A bytes write is collected by the server and reaches the module back to back, even when
// another client's request arrives between its chunks.
TEST_F(ServedLink, BytesWriteReachesTheModuleWhole) {
  aLinkRef a = client();
  aLinkRef b = client();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  std::vector<uint8_t> value(60);
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<uint8_t>(i);
  const size_t chunks = aUEI_BytesChunkCount(value.size());
  ASSERT_EQ(chunks, 3u);
  for (size_t i = 0; i < chunks; ++i) {
    PacketPtr chunk(aUEI_CreateBytesChunk(4, kCmdBytes, 0x81, 0x20, value.data(), value.size(), i));
    ASSERT_TRUE(chunk);
    ASSERT_EQ(aLink_PutPacket(a, chunk.get()), aErrNone);
    if (i == 0) {
      ASSERT_TRUE(put(b, 4, echoData('B', 1)));
      expectEcho(b, 'B', 1); // answered while A's write is still being collected
    }
  }
  PacketPtr ack = next(a, 8000);
  ASSERT_TRUE(ack);
  EXPECT_EQ(dataOf(ack.get()), (std::vector<uint8_t>{kCmdBytes, 0xC1, 0}));
  const auto got = sim.chunks();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data.back(), 0x80);
  EXPECT_EQ(got[1].data.back(), 0x81);
  EXPECT_EQ(got[2].data.back(), 0x02);
  EXPECT_TRUE(next(b, 300) == nullptr);
}

// A client's pooled batch arrives as one frame of several packets: the server splits it by
// the length bytes. A frame whose length byte overstates it is dropped whole, and the server
// goes on. Spoken with a raw socket, as any other program could.
TEST_F(ServedLink, BatchFramesAreSplitAndBadFramesDropped) {
  aZeroMQ_KeepSignalHandlers(); // keep the process's own signal handling
  aZsockPtr dealer(zsock_new(ZMQ_DEALER));
  ASSERT_TRUE(dealer);
  zsock_set_rcvtimeo(dealer.get(), 8000);
  ASSERT_EQ(zsock_connect(dealer.get(), "tcp://127.0.0.1:%u", port), 0);
  const uint8_t batch[] = {4, 3, kCmdEcho, 'R', 1, 4, 3, kCmdEcho, 'R', 2, 4, 3, kCmdEcho, 'R', 3};
  const uint8_t bad[] = {4, 9, kCmdEcho, 'R', 9};
  ASSERT_EQ(zmq_send(zsock_resolve(dealer.get()), bad, sizeof bad, 0), int(sizeof bad));
  ASSERT_EQ(zmq_send(zsock_resolve(dealer.get()), batch, sizeof batch, 0), int(sizeof batch));
  for (uint8_t seq = 1; seq <= 3; ++seq) {
    aZframePtr frame(zframe_recv(dealer.get()));
    ASSERT_TRUE(frame);
    const std::vector<uint8_t> got(zframe_data(frame.get()),
                                   zframe_data(frame.get()) + zframe_size(frame.get()));
    EXPECT_EQ(got, (std::vector<uint8_t>{4, 3, kCmdEcho, 'R', seq}));
  }
  EXPECT_TRUE(sim.requests(kCmdEcho).size() == 3u);
}

TEST_F(ServedLink, StreamFanOutGoesOnWhenOneClientLeaves) {
  aLinkRef a = client();
  aLinkRef b = client();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  for (aLinkRef link : {a, b}) {
    ASSERT_TRUE(put(link, 4, {kCmdStream, 0x81, 0x20, 0, 0, 0, 1}));
    PacketPtr ack = next(link, 8000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data[0], kCmdStream);
  }
  const uint8_t address = sim.module->address();
  auto burst = [&](uint8_t first, uint8_t count) {
    for (uint8_t v = first; v < first + count; ++v)
      ASSERT_TRUE(sim.module->send(streamPacket(address, v)));
    // A heartbeat passing the server sends the batch on.
    ASSERT_TRUE(sim.module->send(simmodule::Packet{address, {0, 0}}));
  };
  auto expectStream = [&](aLinkRef link, uint8_t first, uint8_t count) {
    for (uint8_t v = first; v < first + count; ++v) {
      PacketPtr p = next(link, 8000);
      ASSERT_TRUE(p) << "value " << int(v);
      EXPECT_TRUE(aUEI_isStreamPacket(p.get()));
      EXPECT_EQ(dataOf(p.get()), streamPacket(address, v).data);
    }
  };
  burst(0, 5);
  expectStream(a, 0, 5);
  expectStream(b, 0, 5);
  aLink_Destroy(&links[0]);
  burst(10, 5);
  expectStream(b, 10, 5);
  // Requests still work for the remaining client.
  ASSERT_TRUE(put(b, 4, echoData('B', 7)));
  expectEcho(b, 'B', 7);
}

// A module that streams without heartbeats: the values still reach the client, a short
// while after they came.
TEST_F(ServedLink, StreamValuesArriveWithoutHeartbeats) {
  aLinkRef a = client();
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(put(a, 4, {kCmdStream, 0x81, 0x20, 0, 0, 0, 1}));
  PacketPtr ack = next(a, 8000);
  ASSERT_TRUE(ack);
  const uint8_t address = sim.module->address();
  for (uint8_t v = 0; v < 3; ++v)
    ASSERT_TRUE(sim.module->send(streamPacket(address, v)));
  for (uint8_t v = 0; v < 3; ++v) {
    PacketPtr p = next(a, 5000);
    ASSERT_TRUE(p) << "value " << int(v) << " did not arrive";
    EXPECT_EQ(dataOf(p.get()), streamPacket(address, v).data);
  }
}

TEST_F(ServedLink, ClientLeavingMidRequestDoesNotDisturbOthers) {
  sim.slowMs = 300;
  aLinkRef a = client();
  aLinkRef b = client();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // A starts a bytes write and asks something slow, then vanishes before the answer.
  ASSERT_TRUE(beginBytesWrite(a));
  ASSERT_TRUE(put(a, 4, {kCmdSlow, 'A', 1}));
  ASSERT_TRUE(eventually([&] { return !sim.requests(kCmdSlow).empty(); }, 8000));
  aLink_Destroy(&links[0]);
  for (uint8_t seq = 0; seq < 5; ++seq) {
    ASSERT_TRUE(put(b, 4, echoData('B', seq)));
    expectEcho(b, 'B', seq);
  }
  aLinkRef c = client();
  ASSERT_TRUE(put(c, 4, echoData('C', 1)));
  expectEcho(c, 'C', 1);
  EXPECT_TRUE(next(b, 300) == nullptr);
}

TEST_F(ServedLink, ServerThatStopsLeavesClientsWithoutAnswers) {
  aLinkRef a = client();
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(put(a, 4, echoData('A', 1)));
  expectEcho(a, 'A', 1);
  ASSERT_TRUE(put(a, 4, {kCmdSilent, 'A', 2}));
  EXPECT_EQ(stopServer(), 0);
  // The module saw its link closed: the server sent its route command 0 on the way out.
  EXPECT_TRUE(sim.module->waitUntil(
      [](const simmodule::Observed& o) { return o.forceRoutes.size() >= 2; }, 8000));
  EXPECT_EQ(sim.module->observed().forceRoutes.back(), 0);
  ASSERT_TRUE(put(a, 4, echoData('A', 3)));
  EXPECT_FALSE(next(a, 1500));
  const auto start = std::chrono::steady_clock::now();
  aLink_Destroy(&links[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ServedLink, ModuleDisappearingBehindTheServer) {
  aLinkRef a = client();
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(put(a, 4, echoData('A', 1)));
  expectEcho(a, 'A', 1);
  sim.stop(); // the module and its listener are gone
  for (uint8_t seq = 2; seq < 5; ++seq) {
    ASSERT_TRUE(put(a, 4, echoData('A', seq)));
    EXPECT_FALSE(next(a, 3000)) << "an answer from a module that is gone";
  }
  // The server keeps running and ends cleanly (TearDown checks its exit).
}

} // namespace
