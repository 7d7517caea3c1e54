// TCP/IP discovery against simulated modules that answer the multicast request, each in its
// own process, all inside a private network namespace.
#include "link/aLink.h"
#include "link/discover.h"
#include "tests/discovery/NetNamespace.h"
#include "tests/support/ModulePeer.h"
#include "tests/support/PeerProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ModuleSetup {
  uint32_t serial;
  uint8_t model;
  uint8_t address;
  int repeat;              // replies per request
  int replyLength;         // bytes of each reply sent
  int floodMs = 0;         // keep replying this long
  int floodIntervalMs = 1; // every this many milliseconds
};

// A simulated module in its own process in the module network, listening for its packet
// link on the module address and answering discovery there.
class DiscoverableModule {
public:
  explicit DiscoverableModule(const ModuleSetup& setup) : setup_(setup) {
    char serial[16], model[8], address[8], repeat[8], length[8], flood[16], interval[16];
    std::snprintf(serial, sizeof serial, "%08X", setup.serial);
    std::snprintf(model, sizeof model, "%u", setup.model);
    std::snprintf(address, sizeof address, "%u", setup.address);
    std::snprintf(repeat, sizeof repeat, "%d", setup.repeat);
    std::snprintf(length, sizeof length, "%d", setup.replyLength);
    std::snprintf(flood, sizeof flood, "%d", setup.floodMs);
    std::snprintf(interval, sizeof interval, "%d", setup.floodIntervalMs);
    peer_ = std::make_unique<PeerProcess>(netns::inModuleNetwork(module_peer::tcpArgs(
        netns::kModuleAddress, address, serial, model,
        {"--discovery-repeat", repeat, "--discovery-reply-length", length, "--discovery-flood",
         flood, "--discovery-flood-interval", interval})));
    port_ = module_peer::listeningPort(*peer_);
  }
  bool ready() const { return port_ != 0; }
  uint32_t port() const { return port_; }
  const ModuleSetup& setup() const { return setup_; }

private:
  ModuleSetup setup_;
  std::unique_ptr<PeerProcess> peer_;
  unsigned port_ = 0;
};

// Collects every specifier; counts each one, stops after `stopAfter` calls (0: never).
struct Collector {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;

  static bool callback(const linkSpec* spec, bool* counted, void* reference) {
    auto* self = static_cast<Collector*>(reference);
    self->specs.push_back(*spec);
    *counted = true;
    return self->stopAfter == 0 || self->specs.size() < self->stopAfter;
  }
  std::vector<linkSpec> withSerial(uint32_t serial) const {
    std::vector<linkSpec> found;
    for (const linkSpec& spec : specs)
      if (spec.serial_num == serial) found.push_back(spec);
    return found;
  }
};

void expectModule(const linkSpec& spec, const DiscoverableModule& module, uint32_t model) {
  EXPECT_EQ(LINKTYPE_TCPIP, spec.type);
  EXPECT_EQ(module.setup().serial, spec.serial_num);
  EXPECT_EQ(module.setup().address, spec.module);
  EXPECT_EQ(module.setup().address, spec.router);
  EXPECT_EQ(module.setup().serial, spec.router_serial);
  EXPECT_EQ(model, spec.model);
  EXPECT_EQ(netns::address(netns::kModuleAddress), spec.t.ip.ip_address);
  EXPECT_EQ(module.port(), spec.t.ip.ip_port);
  for (size_t i = 32; i < sizeof spec; ++i)
    ASSERT_EQ(0, reinterpret_cast<const uint8_t*>(&spec)[i]) << "byte " << i;
}

} // namespace

// Modules answering well, twice, with the model cut off, and too short to hold a serial
// number: each good reply is reported as it came, duplicates included.
TEST(TcpIpDiscovery, EnumeratesEveryReplyWithTheModulesFields) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule plain({0x1A2B3C4D, 13, 6, 1, 16});
  DiscoverableModule twice({0x0BADF00D, 20, 8, 2, 16});
  DiscoverableModule noModel({0x00C0FFEE, 21, 10, 1, 12});
  DiscoverableModule tooShort({0x77777777, 22, 12, 1, 7});
  for (const DiscoverableModule* module : {&plain, &twice, &noModel, &tooShort})
    ASSERT_TRUE(module->ready()) << std::hex << module->setup().serial;

  for (const uint32_t interface : {netns::address("127.0.0.1"), 0u}) {
    SCOPED_TRACE(interface);
    Collector found;
    const uint8_t count =
        aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found, interface);
    EXPECT_EQ(4u, count);
    EXPECT_EQ(4u, found.specs.size());
    ASSERT_EQ(1u, found.withSerial(plain.setup().serial).size());
    expectModule(found.withSerial(plain.setup().serial)[0], plain, 13);
    ASSERT_EQ(2u, found.withSerial(twice.setup().serial).size());
    for (const linkSpec& spec : found.withSerial(twice.setup().serial))
      expectModule(spec, twice, 20);
    ASSERT_EQ(1u, found.withSerial(noModel.setup().serial).size());
    expectModule(found.withSerial(noModel.setup().serial)[0], noModel, 0xFF);
    EXPECT_TRUE(found.withSerial(tooShort.setup().serial).empty());
  }
}

// A search on one given interface asks and listens there only.
TEST(TcpIpDiscovery, SearchesOneGivenInterface) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule module({0x40F5849A, 14, 4, 1, 16});
  ASSERT_TRUE(module.ready());
  Collector found;
  EXPECT_EQ(1u, aDiscovery_EnumerateTCPIPModules(Collector::callback, &found,
                                                 netns::address(netns::kHostAddress)));
  ASSERT_EQ(1u, found.specs.size());
  expectModule(found.specs[0], module, 14);
}

TEST(TcpIpDiscovery, CallbackThatSaysStopEndsTheSearch) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule first({0x11111111, 13, 4, 3, 16});
  DiscoverableModule second({0x22222222, 13, 6, 3, 16});
  ASSERT_TRUE(first.ready() && second.ready());
  Collector found;
  found.stopAfter = 1;
  EXPECT_EQ(1u, aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found,
                                            netns::address("127.0.0.1")));
  EXPECT_EQ(1u, found.specs.size());
}

TEST(TcpIpDiscovery, FindModuleBySerialNumber) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule wanted({0x40F5849A, 15, 6, 1, 16});
  DiscoverableModule other({0x12345678, 16, 8, 1, 16});
  ASSERT_TRUE(wanted.ready() && other.ready());

  linkSpec* spec = aDiscovery_FindModule(LINKTYPE_TCPIP, 0x40F5849A, netns::address("127.0.0.1"));
  ASSERT_NE(nullptr, spec);
  expectModule(*spec, wanted, 15);
  // The module's packet server is where the specifier says.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = spec->t.ip.ip_address;
  server.sin_port = htons(static_cast<uint16_t>(spec->t.ip.ip_port));
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server)) << errno;
  close(fd);
  // A link made from the specifier reaches the module and synchronises with it.
  aLinkRef link = aLink_CreateTCPIP(spec->serial_num, spec->t.ip.ip_address, spec->t.ip.ip_port);
  ASSERT_NE(0u, link);
  EXPECT_EQ(aErrNone, aLink_Sync(link));
  aLink_Destroy(&link);
  EXPECT_EQ(aErrNone, aLinkSpec_Destroy(&spec));
  EXPECT_EQ(nullptr, spec);

  EXPECT_EQ(nullptr,
            aDiscovery_FindModule(LINKTYPE_TCPIP, 0xDEADBEEF, netns::address("127.0.0.1")));

  linkSpec* first = aDiscovery_FindFirstModule(LINKTYPE_TCPIP, 0);
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(first->serial_num == 0x40F5849A || first->serial_num == 0x12345678);
  aLinkSpec_Destroy(&first);
}

// A module that never stops answering cannot hold the search: it ends after a bounded
// number of replies, and the count stops at its 255.
TEST(TcpIpDiscovery, FloodOfRepliesEndsTheSearch) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule flooding({0x0F100D00, 13, 4, 1, 16, 60000});
  ASSERT_TRUE(flooding.ready());
  Collector found;
  EXPECT_EQ(255u, aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found, 0));
  EXPECT_GT(found.specs.size(), 255u);
  EXPECT_LE(found.specs.size(), 1024u);
}

// A module that keeps replying, each reply within the reply wait of the one before, cannot
// hold the search either: it ends a few seconds after the request, whatever arrives.
TEST(TcpIpDiscovery, EndlessRepliesCannotProlongTheSearch) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule endless({0x0E4D1E55, 13, 4, 1, 16, 60000, 1500});
  ASSERT_TRUE(endless.ready());
  Collector found;
  const auto start = std::chrono::steady_clock::now();
  aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found, 0);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The search has a deadline of seconds; the replier goes on for a minute.
  EXPECT_LT(took, 20.0);
  EXPECT_GE(found.specs.size(), 2u); // it did take the replies that came in time
}

// Replies come to one port: two threads searching at once each hear the module, as if each
// had searched alone.
TEST(TcpIpDiscovery, SearchesFromTwoThreadsAtOnceEachHearTheModule) {
  IN_PRIVATE_NETWORK();
  DiscoverableModule module({0x5EA4C0DE, 13, 4, 1, 16});
  ASSERT_TRUE(module.ready());
  Collector found[2];
  std::thread other(
      [&] { aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found[1], 0); });
  aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found[0], 0);
  other.join();
  for (const Collector& search : found) {
    ASSERT_EQ(1u, search.specs.size());
    expectModule(search.specs[0], module, 13);
  }
}

TEST(TcpIpDiscovery, NoModuleNoReply) {
  IN_PRIVATE_NETWORK();
  Collector found;
  EXPECT_EQ(0u, aDiscovery_EnumerateModules(LINKTYPE_TCPIP, Collector::callback, &found, 0));
  EXPECT_TRUE(found.specs.empty());
}
