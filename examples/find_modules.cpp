// Step 1 of the guide: find the modules a transport reaches.
//
//   find_modules [INTERFACE]
//
// Searches TCP/IP for modules (on the IPv4 interface with address INTERFACE, or on every
// interface) and prints one line per module: its serial number, its module address, its
// model and where its link is reached. The same call with LINKTYPE_USB lists the modules on
// USB, each with the bus and hub port path it is plugged in at.

#include "link/discover.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

// Called once for every module the search finds; the specifier lives for this call only.
bool printModule(const linkSpec* spec, bool* counted, void* /*reference*/) {
  char host[INET_ADDRSTRLEN] = "?";
  in_addr address{};
  address.s_addr = spec->t.ip.ip_address; // already in network byte order
  inet_ntop(AF_INET, &address, host, sizeof host);
  std::printf("module %08X address %u model %u at %s:%u\n", spec->serial_num, spec->module,
              spec->model, host, spec->t.ip.ip_port);
  *counted = true;
  return true; // go on searching
}

} // namespace

int main(int argc, char** argv) {
  uint32_t networkInterface = 0; // every interface
  if (argc > 2 || (argc == 2 && inet_pton(AF_INET, argv[1], &networkInterface) != 1)) {
    std::fprintf(stderr, "usage: find_modules [INTERFACE]\n");
    return 2;
  }
  const unsigned found =
      aDiscovery_EnumerateModules(LINKTYPE_TCPIP, printModule, nullptr, networkInterface);
  std::printf("%u module(s) found\n", found);
  return found > 0 ? 0 : 1;
}
