// Networked discovery: the local probe on the loopback interface and the beacon search,
// against stand-ins for served links, inside a private network namespace.
#include "link/discover.h"
#include "link/zBeaconInterface.h"
#include "tests/discovery/NetNamespace.h"
#include "tests/support/PeerProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A stand-in for a served link: its arguments after the script name; on this host or on the
// module network.
class ServedLink {
public:
  explicit ServedLink(std::vector<std::string> arguments, bool onModuleNetwork = false) {
    arguments.insert(arguments.begin(),
                     {"/usr/bin/python3", std::string(SOURCE_DIR) + "/peers/served_link.py"});
    if (onModuleNetwork) arguments = netns::inModuleNetwork(arguments);
    peer_ = std::make_unique<PeerProcess>(arguments);
    ready_ = peer_->readLine() == "ready\n";
  }
  bool ready() const { return ready_; }

private:
  std::unique_ptr<PeerProcess> peer_;
  bool ready_ = false;
};

struct Collector {
  std::vector<linkSpec> specs;
  bool stopAtFirst = false;

  static bool callback(const linkSpec* spec, bool* counted, void* reference) {
    auto* self = static_cast<Collector*>(reference);
    self->specs.push_back(*spec);
    *counted = true;
    return !self->stopAtFirst;
  }
};

void expectNetworked(const linkSpec& spec, linkType type, uint32_t serial, const char* address,
                     uint32_t port) {
  EXPECT_EQ(type, spec.type);
  EXPECT_EQ(serial, spec.serial_num);
  EXPECT_EQ(netns::address(address), spec.t.ip.ip_address);
  EXPECT_EQ(port, spec.t.ip.ip_port);
  for (size_t i = 32; i < sizeof spec; ++i)
    ASSERT_EQ(0, reinterpret_cast<const uint8_t*>(&spec)[i]) << "byte " << i;
}

} // namespace

// Servers on several probe ports: the good ones are found once each, in port order; a
// repeated specifier, one for another host, one that names a local device and replies of
// the wrong size are passed over.
TEST(LocalProbe, FindsTheServersOnLoopback) {
  IN_PRIVATE_NETWORK();
  std::vector<std::unique_ptr<ServedLink>> servers;
  const std::vector<std::vector<std::string>> setups = {
      {"--probe", "0", "--type", "4", "--serial", "1A2B3C4D", "--port", "7001"},
      {"--probe", "2", "--type", "4", "--serial", "1A2B3C4D", "--port", "7001"}, // again
      {"--probe", "4", "--type", "4", "--serial", "0000BEEF", "--address", "10.77.0.2"},
      {"--probe", "6", "--type", "3", "--serial", "0000D00D", "--path", "/dev/ttyS0"},
      {"--probe", "8", "--type", "1", "--serial", "0000F00D"},
      {"--probe", "10", "--type", "7", "--serial", "00C0FFEE", "--length", "127"},
      {"--probe", "12", "--type", "7", "--serial", "00C0FFEE", "--length", "129"},
      {"--probe", "14", "--type", "4", "--serial", "0000AAAA", "--port", "0"},
      {"--probe", "49", "--type", "7", "--serial", "5EED5EED", "--port", "7002", "--tail",
       "FFFFFFFF"},
  };
  for (const auto& setup : setups) {
    servers.push_back(std::make_unique<ServedLink>(setup));
    ASSERT_TRUE(servers.back()->ready()) << setup[1];
  }

  Collector found;
  const uint8_t count =
      aDiscovery_EnumerateModules(4, Collector::callback, &found, netns::address("127.0.0.1"));
  EXPECT_EQ(2u, count);
  ASSERT_EQ(2u, found.specs.size());
  expectNetworked(found.specs[0], 4, 0x1A2B3C4D, "127.0.0.1", 7001);
  EXPECT_EQ(13u, found.specs[0].model);
  expectNetworked(found.specs[1], 7, 0x5EED5EED, "127.0.0.1", 7002);

  Collector first;
  first.stopAtFirst = true;
  EXPECT_EQ(1u, aDiscovery_Enumerate_aOrbitModules(Collector::callback, &first, 0));
  EXPECT_EQ(1u, first.specs.size());

  linkSpec* spec = aDiscovery_FindModule(6, 0x5EED5EED, 0);
  ASSERT_NE(nullptr, spec);
  EXPECT_EQ(7u, spec->type);
  aLinkSpec_Destroy(&spec);
}

// Another host that sends forged specifiers straight to this host's probe reply port, all
// the time, is not heard: only the group on the loopback interface carries answers. The
// probe port is held here, by a socket that never answers, so the probe asks and listens.
TEST(LocalProbe, AnswersFromAnotherHostAreNotHeard) {
  IN_PRIVATE_NETWORK();
  const int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in port{};
  port.sin_family = AF_INET;
  port.sin_port = htons(9850);
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&port), sizeof port)) << errno;
  ServedLink forger({"--probe", "0", "--forge", netns::kHostAddress, "--type", "4", "--serial",
                     "BADBAD00", "--port", "7003"},
                    true);
  ASSERT_TRUE(forger.ready());
  Collector found;
  for (int round = 0; round < 3; ++round)
    aDiscovery_Enumerate_aOrbitModules(Collector::callback, &found, 0);
  EXPECT_TRUE(found.specs.empty()) << std::hex << found.specs[0].serial_num;
  close(held);
}

TEST(LocalProbe, NoServerFindsNothing) {
  IN_PRIVATE_NETWORK();
  Collector found;
  EXPECT_EQ(0u, aDiscovery_Enumerate_aOrbitModules(Collector::callback, &found, 0));
  EXPECT_TRUE(found.specs.empty());
}

// The beacon search on the host end of the pair: servers on the module network and on this
// host that hear the discovery text publish their specifiers, each heard many times and
// reported once.
TEST(BeaconSearch, FindsPublishingServers) {
  IN_PRIVATE_NETWORK();
  ServedLink good({"--beacon", netns::kBroadcast, "--type", "5", "--serial", "0BADF00D",
                   "--address", netns::kModuleAddress, "--port", "7100"});
  ServedLink serialPort({"--beacon", netns::kBroadcast, "--type", "3", "--serial", "0000D00D",
                         "--path", "/dev/ttyS0"});
  ServedLink cut(
      {"--beacon", netns::kBroadcast, "--type", "4", "--serial", "0000CCCC", "--length", "100"});
  ASSERT_TRUE(good.ready() && serialPort.ready() && cut.ready());
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();

  Collector found;
  const uint8_t count = aDiscovery_EnumerateModules(5, Collector::callback, &found,
                                                    netns::address(netns::kHostAddress));
  EXPECT_EQ(1u, count);
  ASSERT_EQ(1u, found.specs.size());
  expectNetworked(found.specs[0], 5, 0x0BADF00D, netns::kModuleAddress, 7100);
  // The process's beacon interface setting is back as it was.
  EXPECT_EQ("*", zBeaconInterface_get());
  // The beacon library has not taken over the interrupt signal: Ctrl-C still ends the tool.
  struct sigaction interrupt {};
  ASSERT_EQ(0, sigaction(SIGINT, nullptr, &interrupt));
  EXPECT_TRUE(interrupt.sa_handler == SIG_DFL);
}
