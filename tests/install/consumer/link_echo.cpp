// A program of someone else's, built outside the tree from nothing but the installed headers
// and pkg-config file of the device library: it opens a link to a module over TCP/IP on the
// loopback address, sends one echo packet and waits for the module to send it back.
//
//   link_echo PORT MODULE_ADDRESS
//
// Prints "echo ok" and exits with 0 when the echo came back unchanged.

#include "link/aLink.h"
#include "link/aPacket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kEchoCommand = 23;
constexpr uint32_t kSerial = 0x5EC0DE01;

bool is_echo(const aPacket* packet, const void*) {
  return packet->dataSize > 0 && packet->data[0] == kEchoCommand;
}

int fail(const char* what, aLinkRef* link) {
  std::fprintf(stderr, "link_echo: %s\n", what);
  if (*link != 0) aLink_Destroy(link);
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: link_echo PORT MODULE_ADDRESS\n");
    return 2;
  }
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const uint8_t address = static_cast<uint8_t>(std::strtoul(argv[2], nullptr, 0));

  aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
  if (link == 0) return fail("cannot create the link", &link);
  if (aLink_Sync(link) != aErrNone) return fail("the link does not synchronise", &link);

  const uint8_t data[] = {kEchoCommand, 0xCA, 0xFE, 0x42};
  aPacket* packet = aPacket_CreateWithData(address, sizeof data, data);
  if (packet == nullptr) return fail("cannot make a packet", &link);
  const aErr put = aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  if (put != aErrNone) return fail("cannot send the packet", &link);

  aPacket* reply = aLink_AwaitFirst(link, is_echo, nullptr, 10000);
  if (reply == nullptr) return fail("no echo came back", &link);
  const bool same =
      reply->dataSize == sizeof data && std::memcmp(reply->data, data, sizeof data) == 0;
  aPacket_Destroy(&reply);
  if (!same) return fail("the echo came back changed", &link);

  aLink_Destroy(&link);
  std::printf("echo ok\n");
  return 0;
}
