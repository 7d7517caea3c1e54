// Round trips through a served link against a direct link to the same simulated module, in
// one run: the simulated module runs here, the link server (the linkserver wrapper) in a
// second process, and this process's client links talk to the module through it. Each
// client (1, 2 and 4 at once, one thread each) sends a tagged echo request and waits for
// its answer before the next one. With several clients the figure is their sum (the
// module's link is what they share), against as many threads on the direct link. The goals
// are printed beside the ratios: one served client at least half the direct rate, four
// together at least 0.8 of it.
//
//   bench_linkserver [seconds per measurement, default 3]
#include "link/aLink.h"
#include "link/aServer_ZeroMQ.h"
#include "peers/simmodule/SimModule.h"
#include "tests/support/PeerProcess.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kAddress = 4;
constexpr uint8_t kCmdEcho = simmodule::kCmdEcho;

struct Tag {
  uint8_t client;
  uint8_t seq;
};

bool echoFilter(const aPacket* packet, const void* reference) {
  const Tag* tag = static_cast<const Tag*>(reference);
  return packet->dataSize == 3 && packet->data[0] == kCmdEcho && packet->data[1] == tag->client &&
         packet->data[2] == tag->seq;
}

// Round trips per second of `clients` threads, each on links[i % links.size()].
double roundTrips(const std::vector<aLinkRef>& links, int clients, double seconds) {
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const aLinkRef link = links[static_cast<size_t>(c) % links.size()];
      long count = 0;
      while (Clock::now() < end) {
        Tag tag{static_cast<uint8_t>('A' + c), static_cast<uint8_t>(count)};
        const uint8_t data[3] = {kCmdEcho, tag.client, tag.seq};
        aPacket* request = aPacket_CreateWithData(kAddress, sizeof data, data);
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        aPacket* reply = aLink_AwaitFirst(link, echoFilter, &tag, 3000);
        if (!reply) break;
        aPacket_Destroy(&reply);
        ++count;
      }
      total += count;
    });
  }
  for (std::thread& t : threads)
    t.join();
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto module = simmodule::Module::startTcp();
  if (!module) {
    std::fprintf(stderr, "bench_linkserver: cannot start the simulated module\n");
    return 1;
  }
  module->addHandler([](simmodule::Module& m, const simmodule::Packet& p) {
    if (p.data.size() == 3 && p.data[0] == 3 && p.data[1] == 0x48) {
      m.send(simmodule::Packet{m.address(), {3, 0x08, 0, 0x13}});
      return true;
    }
    return false;
  });
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const int counts[] = {1, 2, 4};
  double direct[3] = {};

  // Direct: one link, shared by the client threads as users of one process would.
  aLinkRef link = aLink_CreateTCPIP(1, loopback, module->port());
  if (!link) {
    std::fprintf(stderr, "bench_linkserver: no direct link\n");
    return 1;
  }
  for (int i = 0; i < 3; ++i)
    direct[i] = roundTrips({link}, counts[i], seconds);
  aLink_Destroy(&link);

  // Served: the server in its own process, one client link (connection) per client thread.
  PeerProcess server(
      {LINKSERVER_EXE, "--tcp", std::to_string(module->port()), "--lifetime", "600"});
  const std::string line = server.readLine();
  if (line.rfind("port ", 0) != 0) {
    std::fprintf(stderr, "bench_linkserver: the link server did not start: %s\n", line.c_str());
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  std::printf("round trips per second (echo request, wait for the answer), %.1f s each\n", seconds);
  std::printf("%-8s %14s %14s %8s %8s\n", "clients", "direct", "served", "ratio", "goal");
  const double goals[] = {0.5, 0.0, 0.8}; // 0: none
  for (int i = 0; i < 3; ++i) {
    std::vector<aLinkRef> clients;
    for (int c = 0; c < counts[i]; ++c)
      clients.push_back(aLink_CreateClient(loopback, port, 0));
    const double served = roundTrips(clients, counts[i], seconds);
    for (aLinkRef& c : clients)
      aLink_Destroy(&c);
    const double ratio = direct[i] > 0 ? served / direct[i] : 0.0;
    if (goals[i] > 0)
      std::printf("%-8d %14.0f %14.0f %8.3f %8.2f %s\n", counts[i], direct[i], served, ratio,
                  goals[i], ratio >= goals[i] ? "met" : "NOT MET");
    else
      std::printf("%-8d %14.0f %14.0f %8.3f %8s\n", counts[i], direct[i], served, ratio, "-");
  }
  server.closeInput();
  server.wait();
  return 0;
}
