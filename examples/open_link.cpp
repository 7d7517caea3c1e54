// Step 2 of the guide: open a link to a module and learn its address.
//
//   open_link HOST PORT SERIAL
//
// Connects a Link to the module with serial number SERIAL (hexadecimal) whose TCP/IP link
// listens at HOST:PORT, as find_modules printed them, asks which module address answers at
// the other end, and disconnects.

#include "device/Link.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Link;

int main(int argc, char** argv) {
  linkSpec spec{};
  if (argc != 4 || inet_pton(AF_INET, argv[1], &spec.t.ip.ip_address) != 1) {
    std::fprintf(stderr, "usage: open_link HOST PORT SERIAL\n");
    return 2;
  }
  spec.type = LINKTYPE_TCPIP;
  spec.t.ip.ip_port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  spec.serial_num = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));

  Link link("open_link");
  // A plain link of this process: no link server, no search on another transport.
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  aErr err = link.setConfig(config);
  if (err == aErrNone) err = link.setLinkSpecifier(spec);
  if (err == aErrNone) err = link.connect();
  if (err != aErrNone) {
    std::fprintf(stderr, "open_link: cannot connect: %s\n", aError_GetErrorText(err));
    return 1;
  }
  uint8_t address = 0;
  err = link.getModuleAddress(&address);
  if (err != aErrNone) {
    std::fprintf(stderr, "open_link: no address: %s\n", aError_GetErrorText(err));
    return 1;
  }
  std::printf("connected to module %08X at address %u\n", spec.serial_num, address);
  return link.disconnect() == aErrNone ? 0 : 1;
}
