// The object layer's way to the keys: a Link that serves its module beyond the loopback takes
// the server's keys from the key files it was given (here named after a storage folder), and
// a Link to such a server takes the client's keys from its own.
#include "Fixture.h"
#include "Keys.h"

#include "device/Link.h"
#include "link/aServer_ZeroMQ.h"
#include "tests/discovery/NetNamespace.h"

#include <gtest/gtest.h>

using namespace linkserver_test;
using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::aOrbitKeys;
using Merovant::Tessarine::Link;

namespace {

TEST(LinkKeys, ServedBeyondTheLoopbackWithTheKeysOfItsConfiguration) {
  IN_PRIVATE_NETWORK();
  SimulatedModule sim;
  ASSERT_TRUE(sim.module);
  KeyFolder keys;
  const uint32_t host = netns::address(netns::kHostAddress);
  linkSpec direct{};
  direct.type = LINKTYPE_TCPIP;
  direct.serial_num = kSerial;
  direct.t.ip.ip_address = loopback();
  direct.t.ip.ip_port = sim.module->port();
  aOrbitConfig config;
  config.loopbackOnly = false;
  config.interfaceAddress = host;

  // Without keys nothing is served beyond the loopback, and the caller hears why.
  {
    Link keyless(direct, "Keyless");
    ASSERT_EQ(keyless.setConfig(config), aErrNone);
    EXPECT_EQ(keyless.connect(), aErrConfiguration);
    EXPECT_FALSE(keyless.isConnected());
  }

  aOrbitKeys serverKeys;
  serverKeys.useKeyFolder(keys.dir.path());
  EXPECT_EQ(serverKeys.serverCertificate, keys.server);
  EXPECT_EQ(serverKeys.authorizedKeys, keys.authorized);
  Link owner(direct, "Owner");
  ASSERT_EQ(owner.setConfig(config), aErrNone);
  ASSERT_EQ(owner.setKeys(serverKeys), aErrNone);
  ASSERT_EQ(owner.connect(), aErrNone);
  aOrbitConfig used;
  ASSERT_EQ(owner.getConfig(&used), aErrNone);
  ASSERT_NE(used.serverPort, 0);

  linkSpec served{};
  served.type = aLINKTYPE_SERVED_TCPIP;
  served.serial_num = kSerial;
  served.t.ip.ip_address = host;
  served.t.ip.ip_port = used.serverPort;
  aOrbitKeys clientKeys;
  clientKeys.clientCertificate = keys.alice;
  clientKeys.remoteServerCertificate = keys.serverPublic;
  Link client(served, "Client");
  ASSERT_EQ(client.setKeys(clientKeys), aErrNone);
  ASSERT_EQ(client.connect(), aErrNone);
  const uint8_t data[] = {'L', 1};
  ASSERT_EQ(client.sendPacket(4, kCmdEcho, sizeof data, data), aErrNone);
  const uint8_t prefix[] = {kCmdEcho, 'L', 1};
  uint8_t length = sizeof prefix;
  uint8_t reply[aPACKET_MAX_DATA] = {};
  EXPECT_EQ(client.receivePacket(4, prefix, &length, reply), aErrNone);

  // Keys are read back as set, and stay put while the Link is connected.
  aOrbitKeys held;
  EXPECT_EQ(client.getKeys(nullptr), aErrParam);
  ASSERT_EQ(client.getKeys(&held), aErrNone);
  EXPECT_EQ(held.clientCertificate, clientKeys.clientCertificate);
  EXPECT_EQ(held.remoteServerCertificate, clientKeys.remoteServerCertificate);
  EXPECT_EQ(client.setKeys(aOrbitKeys()), aErrMode);

  // A client key that is not there is said at the connect.
  clientKeys.clientCertificate = keys.dir / "none.key";
  Link lost(served, "Lost");
  ASSERT_EQ(lost.setKeys(clientKeys), aErrNone);
  EXPECT_EQ(lost.connect(), aErrNotFound);
}

} // namespace
