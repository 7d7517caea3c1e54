// A server that is not local-only publishes itself by beacon: the linkserver wrapper serves a
// simulated module on the module network's address, and the beacon search on the host end
// of the pair finds it; the specifier it publishes leads to a working client link for a
// client that holds an authorised key, and to nothing for one that holds none.
#include "Fixture.h"
#include "Keys.h"

#include "link/aServer_ZeroMQ.h"
#include "link/discover.h"
#include "tests/discovery/NetNamespace.h"
#include "tests/support/PeerProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace linkserver_test;

namespace {

bool collect(const linkSpec* spec, bool* counted, void* reference) {
  static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
  *counted = true;
  return true;
}

TEST(BeaconMode, ServerOnAnotherHostIsFoundByBeaconAndUsed) {
  IN_PRIVATE_NETWORK();
  KeyFolder keys;
  PeerProcess server(netns::inModuleNetwork(
      {std::string(BINARY_DIR) + "/peers/linkserver", "--simulate", "--serial", "0BADF00D",
       "--interface", netns::kModuleAddress, "--keys", keys.dir.path(), "--lifetime", "120"}));
  ASSERT_TRUE(server.started());
  const std::string line = server.readLine();
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const uint32_t port = static_cast<uint32_t>(std::stoul(line.substr(5)));

  std::vector<linkSpec> found;
  const uint8_t count =
      aDiscovery_Enumerate_aOrbitModules(collect, &found, netns::address(netns::kHostAddress));
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(found.size(), 1u);
  const linkSpec& spec = found.front();
  EXPECT_EQ(spec.type, aLINKTYPE_SERVED_TCPIP);
  EXPECT_EQ(spec.serial_num, kSerial);
  EXPECT_EQ(spec.module, 4u);
  EXPECT_EQ(spec.t.ip.ip_address, netns::address(netns::kModuleAddress));
  EXPECT_EQ(spec.t.ip.ip_port, port);

  aLinkRef keyless = aLink_CreateClient(spec.t.ip.ip_address, static_cast<uint16_t>(port), 0);
  ASSERT_NE(keyless, 0u);
  aClientKeys clientKeys;
  clientKeys.certificate = keys.alice.c_str();
  clientKeys.serverCertificate = keys.serverPublic.c_str();
  aLinkRef link = aLink_CreateSecureClient(spec.t.ip.ip_address, static_cast<uint16_t>(port),
                                           &clientKeys, nullptr);
  ASSERT_NE(link, 0u);
  put(keyless, 4, echoData('K', 1)); // taken or not, never answered
  ASSERT_TRUE(put(link, 4, echoData('N', 1)));
  PacketPtr reply = next(link, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('N', 1));
  EXPECT_FALSE(next(keyless, 1000)) << "a client without a key was answered";
  aLink_Destroy(&keyless);
  aLink_Destroy(&link);
  server.closeInput();
  EXPECT_EQ(server.readLine(), "stopped\n");
  EXPECT_EQ(server.wait(), 0);
}

} // namespace
