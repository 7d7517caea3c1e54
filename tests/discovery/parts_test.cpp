// The pieces under the searches: the reply parsers fed bytes, multicast endpoints, the
// beacon interface setting and the host's interface list.
#include "link/aMulticast.h"
#include "link/discover.h"
#include "link/zBeaconInterface.h"
#include "tests/discovery/NetNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The reply of a module at address 6, TCP port 0x1F90 (8080), serial number 0x40F5849A,
// model 13, with filler bytes that must not be read.
const Bytes kReply = {0xEE, 0x06, 0x90, 0x1F, 0x9A, 0x84, 0xF5, 0x40,
                      0xEE, 0xEE, 0xEE, 0xEE, 0x0D, 0xEE, 0xEE, 0xEE};

// Builds the raw bytes of a whole linkSpec of the given type and port; zero-initialised, so bytes
// from 32 on are 0 unless a test changes them, and the first 32 can be compared after parsing.
Bytes networkedSpec(uint32_t type, uint32_t port) {
  linkSpec spec{};
  spec.type = type;
  spec.serial_num = 0x1A2B3C4D;
  spec.module = 6;
  spec.router = 4;
  spec.router_serial = 0x0BADF00D;
  spec.model = 17;
  spec.t.ip.ip_address = netns::address("192.0.2.7");
  spec.t.ip.ip_port = port;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
  return Bytes(bytes, bytes + sizeof spec);
}

} // namespace

TEST(TcpIpReply, FieldsAreReadLittleEndianAndTheSenderGivesTheAddress) {
  linkSpec spec;
  // Filling with 0xCC shows which bytes the parser writes: each checked field and every byte from
  // 32 on must be overwritten.
  memset(&spec, 0xCC, sizeof spec);
  ASSERT_TRUE(
      aDiscovery_ParseTCPIPReply(kReply.data(), kReply.size(), netns::address("192.0.2.9"), &spec));
  EXPECT_EQ(LINKTYPE_TCPIP, spec.type);
  EXPECT_EQ(0x40F5849Au, spec.serial_num);
  EXPECT_EQ(6u, spec.module);
  EXPECT_EQ(6u, spec.router);
  EXPECT_EQ(0x40F5849Au, spec.router_serial);
  EXPECT_EQ(13u, spec.model);
  // The address comes from the sender argument, not from the reply bytes.
  EXPECT_EQ(netns::address("192.0.2.9"), spec.t.ip.ip_address);
  EXPECT_EQ(8080u, spec.t.ip.ip_port);
  for (size_t i = 32; i < sizeof spec; ++i)
    ASSERT_EQ(0, reinterpret_cast<const uint8_t*>(&spec)[i]) << "byte " << i;
}

// Up to the serial number the reply must be whole; the model alone may be missing.
TEST(TcpIpReply, ShortReplies) {
  // Lengths 0 to 7 cut the serial and are refused; from 8 on the reply is taken, with the model
  // read only when present: at 12 bytes model is 0xFF, at 13 or more it is 13.
  const struct {
    size_t length;
    bool taken;
    uint32_t model;
  } cases[] = {{0, false, 0},    {1, false, 0},  {7, false, 0}, {8, true, 0xFF},
               {12, true, 0xFF}, {13, true, 13}, {16, true, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    linkSpec spec{};
    EXPECT_EQ(c.taken, aDiscovery_ParseTCPIPReply(kReply.data(), c.length, 0, &spec));
    if (c.taken) {
      EXPECT_EQ(0x40F5849Au, spec.serial_num);
      EXPECT_EQ(c.model, spec.model);
    }
  }
  linkSpec spec{};
  // A null reply or a null output spec is refused even with a full length.
  EXPECT_FALSE(aDiscovery_ParseTCPIPReply(nullptr, 16, 0, &spec));
  EXPECT_FALSE(aDiscovery_ParseTCPIPReply(kReply.data(), kReply.size(), 0, nullptr));
}

// Only whole specifiers of a networked type with a real port are taken from the network.
TEST(NetworkedReply, TypesPortsAndSizes) {
  // Types 4 to 7 are taken with ports 1 to 65535; other types, port 0, port 65536 and any length
  // short of the full 128 bytes are refused.
  const struct {
    uint32_t type;
    uint32_t port;
    size_t length;
    bool taken;
  } cases[] = {
      {4, 9000, 128, true},           {5, 1, 128, true},     {6, 65535, 128, true},
      {7, 9000, 128, true},           {0, 9000, 128, false}, {1, 9000, 128, false},
      {2, 9000, 128, false},          {3, 9000, 128, false}, {8, 9000, 128, false},
      {0xFFFFFFFF, 9000, 128, false}, {4, 0, 128, false},    {4, 65536, 128, false},
      {4, 9000, 127, false},          {4, 9000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.port << " " << c.length);
    Bytes bytes = networkedSpec(c.type, c.port);
    bytes.resize(c.length);
    linkSpec spec{};
    EXPECT_EQ(c.taken, aDiscovery_ParseNetworkedReply(bytes.data(), bytes.size(), &spec));
    if (c.taken) {
      EXPECT_EQ(0, memcmp(bytes.data(), &spec, 32));
    }
  }
  // One byte past a whole specifier is refused as well: the length must be exact.
  Bytes longer = networkedSpec(4, 9000);
  longer.push_back(0);
  linkSpec spec{};
  EXPECT_FALSE(aDiscovery_ParseNetworkedReply(longer.data(), longer.size(), &spec));
}

// Whatever a sender puts behind the port (a device path, unterminated text) is not kept.
TEST(NetworkedReply, BytesANetworkedSpecifierDoesNotUseAreCleared) {
  // Bytes from 32 on are set to '/' while spec starts as 0xCC, so the check shows the parser
  // copies the first 32 bytes and zeroes the rest.
  Bytes bytes = networkedSpec(4, 9000);
  for (size_t i = 32; i < bytes.size(); ++i)
    bytes[i] = '/';
  linkSpec spec;
  memset(&spec, 0xCC, sizeof spec);
  ASSERT_TRUE(aDiscovery_ParseNetworkedReply(bytes.data(), bytes.size(), &spec));
  EXPECT_EQ(0, memcmp(bytes.data(), &spec, 32));
  for (size_t i = 32; i < sizeof spec; ++i)
    ASSERT_EQ(0, reinterpret_cast<const uint8_t*>(&spec)[i]) << "byte " << i;
}

// Types without a search (0, 3, 8, all ones) return 0 and never call the callback.
TEST(Discovery, TypesWithoutASearchFindNothing) {
  int calls = 0;
  const aDiscoveryModuleFoundProc callback = [](const linkSpec*, bool*, void* reference) {
    ++*static_cast<int*>(reference);
    return true;
  };
  for (const linkType type : {0u, 3u, 8u, 0xFFFFFFFFu})
    EXPECT_EQ(0u, aDiscovery_EnumerateModules(type, callback, &calls, 0)) << type;
  EXPECT_EQ(0, calls);
  // A null callback also yields 0, even for the TCP/IP type.
  EXPECT_EQ(0u, aDiscovery_EnumerateModules(LINKTYPE_TCPIP, nullptr, nullptr, 0));
}

TEST(Discovery, DottedInterfaceAddress) {
  char buffer[16];
  EXPECT_EQ(9u, aDiscovery_ConvertIPv4Interface(netns::address("10.77.0.1"), buffer, 16));
  EXPECT_STREQ("10.77.0.1", buffer);
  EXPECT_EQ(15u, aDiscovery_ConvertIPv4Interface(netns::address("255.255.255.255"), buffer,
                                                 sizeof buffer));
  // Address 0 with a 15-byte buffer, or a null buffer, gives 0.
  EXPECT_EQ(0u, aDiscovery_ConvertIPv4Interface(0, buffer, 15));
  EXPECT_EQ(0u, aDiscovery_ConvertIPv4Interface(0, nullptr, 16));
}

// The interface list in the private network, in the order the system lists them.
TEST(Discovery, InterfaceList) {
  IN_PRIVATE_NETWORK();
  uint32_t addresses[8] = {};
  // Only loopback and hostside are listed; modside was moved into the module network.
  ASSERT_EQ(2u, aDiscovery_GetIPv4Interfaces(addresses, 8));
  EXPECT_EQ(netns::address("127.0.0.1"), addresses[0]);
  EXPECT_EQ(netns::address(netns::kHostAddress), addresses[1]);
  // The capacity caps the count.
  EXPECT_EQ(1u, aDiscovery_GetIPv4Interfaces(addresses, 1));
  EXPECT_EQ(0u, aDiscovery_GetIPv4Interfaces(nullptr, 8));
}

TEST(Multicast, RolesAndHeldPorts) {
  IN_PRIVATE_NETWORK();
  const uint32_t loopback = netns::address("127.0.0.1");
  // The receiver joins on any interface (0), the sender on loopback, with the same group and port.
  aMulticast* receiver = aMulticast_Create(0, "224.0.0.7", 9871, false);
  aMulticast* sender = aMulticast_Create(loopback, "224.0.0.7", 9871, true);
  ASSERT_NE(nullptr, receiver);
  ASSERT_NE(nullptr, sender);

  // Address reuse is off: the port is held.
  errno = 0;
  EXPECT_EQ(nullptr, aMulticast_Create(loopback, "224.0.0.7", 9871, false));
  EXPECT_EQ(EADDRINUSE, errno);

  const char hello[] = "hello";
  char buffer[64] = {};
  EXPECT_EQ(5, aMulticast_Send(sender, hello, 5));
  EXPECT_EQ(5, aMulticast_Receive(receiver, buffer, sizeof buffer));
  EXPECT_STREQ("hello", buffer);
  EXPECT_EQ(-1, aMulticast_Receive(receiver, buffer, sizeof buffer)); // the 1 s time-out

  // Roles are fixed at creation: sending on a receiver or receiving on a sender gives -3, a null
  // endpoint gives -2.
  EXPECT_EQ(-3, aMulticast_Send(receiver, hello, 5));
  EXPECT_EQ(-3, aMulticast_Receive(sender, buffer, sizeof buffer));
  EXPECT_EQ(-2, aMulticast_Send(nullptr, hello, 5));
  EXPECT_EQ(-2, aMulticast_Receive(nullptr, buffer, sizeof buffer));

  // Destroy clears the caller's pointer, so destroying it again, or passing null, does nothing.
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(&sender);
  EXPECT_EQ(nullptr, receiver);
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(nullptr);

  // Free again once destroyed; only IPv4 groups make endpoints.
  receiver = aMulticast_Create(loopback, "224.0.0.7", 9871, false);
  EXPECT_NE(nullptr, receiver);
  aMulticast_Destroy(&receiver);
  EXPECT_EQ(nullptr, aMulticast_Create(loopback, "ff02::1", 9872, false));
  EXPECT_EQ(nullptr, aMulticast_Create(loopback, "ff02::1", 9872, true));
  EXPECT_EQ(nullptr, aMulticast_Create(loopback, nullptr, 9872, true));
}

// Interface names, incomplete or out-of-range addresses, a trailing space and IPv6 are refused by
// both setters, and the '*' setting stays.
TEST(BeaconInterface, InvalidSettingsChangeNothingAndTakeNoLock) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  for (const char* setting : {"eth0", "10.0.0", "10.0.0.256", "* ", "lo", "::1"}) {
    SCOPED_TRACE(setting);
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(setting));
    EXPECT_FALSE(zBeaconInterface_setAndLock(setting));
  }
  EXPECT_FALSE(zBeaconInterface_backupSetAndLock(nullptr));
  EXPECT_EQ("*", zBeaconInterface_get());
  // Not locked: another thread takes the lock at once.
  std::async(std::launch::async, [] {
    // The get() below waits for this thread, so a lock left held would hang the test here.
    EXPECT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();
  }).get();
}

// backupSetAndLock saves the current setting, applies the new one and keeps the lock until
// restoreAndUnlock.
TEST(BeaconInterface, BackupIsRestoredAndTheLockHeldMeanwhile) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock(""));
  EXPECT_EQ("", zBeaconInterface_get());

  std::atomic<bool> tookIt{false};
  std::thread other([&tookIt] {
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    tookIt = true;
    zBeaconInterface_unlock();
  });
  // The other thread waits for the lock; it cannot have taken it while this one holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(tookIt);
  // Restoring releases the lock; the waiting thread then sets '*', and join makes sure it did so
  // before the checks.
  zBeaconInterface_restoreAndUnlock();
  other.join();
  EXPECT_TRUE(tookIt);
  EXPECT_EQ("*", zBeaconInterface_get());

  // This time restoring brings back '*', the setting current when the backup was made.
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.1"));
  EXPECT_EQ("192.0.2.1", zBeaconInterface_get());
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ("*", zBeaconInterface_get());
}
