// Step 6 of the guide: share a module with other programs through the link server.
//
//   share_module HOST PORT SERIAL
//
// Opens the module's link, serves it on the loopback address and then, as another program
// would, opens a client link to the server and sends an echo through it. Clients take turns
// at the module: each request waits until the one before it has its reply.

#include "link/aLink.h"
#include "link/aServer_ZeroMQ.h"
#include "link/aUEI.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isEcho(const aPacket* packet, const void*) {
  return packet->dataSize > 0 && packet->data[0] == cmdECHO;
}

bool isAddressReply(const aPacket* packet, const void*) {
  return packet->dataSize == 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "share_module: %s\n", what);
  return 1;
}

// Sends `packet` over `link` and waits (at most 2 s) for the first reply `filter` takes.
// The reply belongs to the caller (aPacket_Destroy); null when none came.
aPacket* exchange(aLinkRef link, aPacket* packet, aPacketFilter filter) {
  const aErr put = aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  return put == aErrNone ? aLink_AwaitFirst(link, filter, nullptr, 2000) : nullptr;
}

// What a client of the server does: asks which module answers (an address query is an
// empty packet to the query address) and sends that module an echo.
int echoThrough(aLinkRef client) {
  const uint8_t none = 0;
  aPacket* reply =
      exchange(client, aPacket_CreateWithData(aPACKET_ADDRESS_QUERY, 0, &none), isAddressReply);
  if (reply == nullptr) return fail("the module's address did not come back");
  const uint8_t address = reply->address;
  aPacket_Destroy(&reply);
  const uint8_t data[] = {cmdECHO, 1, 2, 3};
  reply = exchange(client, aPacket_CreateWithData(address, sizeof data, data), isEcho);
  if (reply == nullptr) return fail("no echo through the server");
  const bool same =
      reply->dataSize == sizeof data && std::memcmp(reply->data, data, sizeof data) == 0;
  aPacket_Destroy(&reply);
  if (!same) return fail("the echo came back changed");
  std::printf("echo from module at address %u through the server\n", address);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  uint32_t host = 0;
  if (argc != 4 || inet_pton(AF_INET, argv[1], &host) != 1) {
    std::fprintf(stderr, "usage: share_module HOST PORT SERIAL\n");
    return 2;
  }
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));

  // The module's own link (the device link).
  aLinkRef device = aLink_CreateTCPIP(serial, host, port);
  if (device == 0) return fail("cannot open the module's link");
  // Serve it on 127.0.0.1 only. From here on `served` stands for both: destroying it stops
  // the server and releases the device link.
  uint16_t serverPort = 0;
  aLinkRef served = aLink_CreateServer(device, &serverPort, 0, nullptr, true);
  if (served == 0) {
    aLink_Destroy(&device);
    return fail("cannot serve the module");
  }
  std::printf("serving module %08X on port %u\n", serial, serverPort);

  // Another program's side: a client link to the server.
  aLinkRef client = aLink_CreateClient(htonl(INADDR_LOOPBACK), serverPort, 0);
  if (client == 0) {
    aLink_Destroy(&served);
    return fail("cannot reach the server");
  }
  const int result = echoThrough(client);
  aLink_Destroy(&client);
  aLink_Destroy(&served);
  return result;
}
