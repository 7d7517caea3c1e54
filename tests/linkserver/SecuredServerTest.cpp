// A server beyond the loopback takes only clients that hold an authorised key (CURVE):
// others get no answer and their requests never reach the module; a server without usable
// keys does not serve at all. The keys are made here, as CZMQ's certificates.
#include "Fixture.h"

#include "link/aServer_ZeroMQ.h"
#include "link/aZeroMQHandles.h"
#include "Keys.h"
#include "tests/discovery/NetNamespace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace linkserver_test;

namespace {

// A simulated module opened directly, the keys, and the client links a test makes.
struct Bench {
  Bench() {
    aZeroMQ_KeepSignalHandlers();
    if (sim.module) device = aLink_CreateTCPIP(kSerial, loopback(), sim.module->port());
  }
  ~Bench() {
    for (aLinkRef& link : links)
      if (link) aLink_Destroy(&link);
    if (device) aLink_Destroy(&device);
  }

  aLinkRef secureClient(uint32_t host, uint16_t port, const std::string& certificate,
                        const std::string& serverCertificate) {
    aClientKeys clientKeys;
    clientKeys.certificate = certificate.c_str();
    clientKeys.serverCertificate = serverCertificate.c_str();
    aErr err = aErrUnknown;
    links.push_back(aLink_CreateSecureClient(host, port, &clientKeys, &err));
    EXPECT_EQ(err, aErrNone);
    return links.back();
  }

  SimulatedModule sim;
  KeyFolder keys;
  aLinkRef device = 0;
  std::vector<aLinkRef> links;
};

// Served on the host end of a veth pair, a real interface of a network of its own.
TEST(SecuredServer, OnlyClientsWithAnAuthorisedKeyAreAnswered) {
  IN_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_NE(bench.device, 0u);
  const KeyFolder& keys = bench.keys;
  SimulatedModule& sim = bench.sim;
  std::vector<aLinkRef>& links = bench.links;
  const uint32_t host = netns::address(netns::kHostAddress);
  const aServerKeys serverKeys = keys.serverKeys();
  uint16_t port = 0;
  aErr err = aErrUnknown;
  aLinkRef own =
      aLink_CreateServerWithKeys(bench.device, &port, host, nullptr, false, &serverKeys, &err);
  ASSERT_NE(own, 0u) << aError_GetErrorText(err);
  EXPECT_EQ(err, aErrNone);
  bench.device = 0; // released with the server's own client link
  links.push_back(own);
  // The serving process itself needs no key.
  ASSERT_TRUE(put(own, 4, echoData('S', 1)));
  PacketPtr reply = next(own, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('S', 1));

  links.push_back(aLink_CreateClient(host, port, 0));
  const aLinkRef keyless = links.back();
  const aLinkRef mallory = bench.secureClient(host, port, keys.mallory, keys.serverPublic);
  // Alice's key, but a server that is not the one she expects.
  const aLinkRef misled = bench.secureClient(host, port, keys.alice, keys.mallory);
  const aLinkRef alice = bench.secureClient(host, port, keys.alice, keys.serverPublic);
  for (aLinkRef link : {keyless, mallory, misled, alice})
    ASSERT_NE(link, 0u);
  // A link whose handshake is refused may not even take the request; either way it must
  // get no answer.
  put(keyless, 4, echoData('K', 1));
  put(mallory, 4, echoData('M', 1));
  put(misled, 4, echoData('X', 1));
  ASSERT_TRUE(put(alice, 4, echoData('A', 1)));
  reply = next(alice, 8000);
  ASSERT_TRUE(reply) << "the client with an authorised key was not answered";
  EXPECT_EQ(dataOf(reply.get()), echoData('A', 1));
  // The others' requests were sent as long ago as Alice's, which has come back.
  EXPECT_FALSE(next(keyless, 1000));
  EXPECT_FALSE(next(mallory, 100));
  EXPECT_FALSE(next(misled, 100));
  for (const simmodule::Packet& request : sim.requests(kCmdEcho))
    EXPECT_TRUE(request.data[1] == 'S' || request.data[1] == 'A')
        << "a request without an authorised key reached the module: " << request.data[1];

  // A key authorised while the server runs counts from the next connection on.
  zcert_t* cert = zcert_load(keys.mallory.c_str());
  zcert_save_public(cert, (keys.authorized + "/mallory.key").c_str());
  zcert_destroy(&cert);
  const aLinkRef admitted = bench.secureClient(host, port, keys.mallory, keys.serverPublic);
  ASSERT_TRUE(put(admitted, 4, echoData('m', 1)));
  reply = next(admitted, 8000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dataOf(reply.get()), echoData('m', 1));
}

// Keys that cannot be used: the server is not started, the reason comes back, and the device
// link is left as it was, still the caller's.
TEST(SecuredServer, MissingOrBadKeysServeNothing) {
  if (!gPrivateNetwork) GTEST_SKIP() << "needs a private network namespace";
  Bench bench;
  ASSERT_NE(bench.device, 0u);
  const KeyFolder& keys = bench.keys;
  const aLinkRef device = bench.device;
  const std::string garbage = keys.dir / "garbage.key";
  std::ofstream(garbage) << "not a certificate\n";
  std::ofstream(garbage + "_secret") << "not a certificate either\n";
  struct Case {
    const char* name;
    bool withKeys;
    std::string certificate, folder;
    aErr expected;
  };
  const Case cases[] = {
      {"no keys at all", false, "", "", aErrConfiguration},
      {"keys not named", true, "", "", aErrConfiguration},
      {"no certificate file", true, keys.dir / "none.key", keys.authorized, aErrNotFound},
      {"public key only", true, keys.serverPublic, keys.authorized, aErrConfiguration},
      {"not a certificate", true, garbage, keys.authorized, aErrParse},
      {"no folder of authorised keys", true, keys.server, keys.dir / "none", aErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aServerKeys serverKeys;
    serverKeys.certificate = c.certificate.c_str();
    serverKeys.authorizedFolder = c.folder.c_str();
    uint16_t port = 0;
    aErr err = aErrNone;
    EXPECT_EQ(aLink_CreateServerWithKeys(device, &port, loopback(), nullptr, false,
                                         c.withKeys ? &serverKeys : nullptr, &err),
              0u);
    EXPECT_EQ(err, c.expected) << aError_GetErrorText(err);
    EXPECT_EQ(port, 0);
    ASSERT_TRUE(put(device, 4, echoData('D', 1)));
    PacketPtr reply = next(device, 8000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataOf(reply.get()), echoData('D', 1));
  }
  // A client's keys are checked before anything is made.
  aClientKeys clientKeys;
  clientKeys.certificate = keys.serverPublic.c_str();
  clientKeys.serverCertificate = keys.serverPublic.c_str();
  aErr err = aErrNone;
  EXPECT_EQ(aLink_CreateSecureClient(loopback(), 1, &clientKeys, &err), 0u);
  EXPECT_EQ(err, aErrConfiguration);
  clientKeys.certificate = keys.alice.c_str();
  clientKeys.serverCertificate = garbage.c_str();
  EXPECT_EQ(aLink_CreateSecureClient(loopback(), 1, &clientKeys, &err), 0u);
  EXPECT_EQ(err, aErrParse);
}

} // namespace
