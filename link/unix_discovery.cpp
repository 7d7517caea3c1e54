// TCP/IP and networked module discovery, and the host's IPv4 interfaces.
// Stubs: each search finds nothing until its implementation lands.

#include "link/discover.h"

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc, void*, uint32_t) {
  return 0;
}

uint8_t aDiscovery_Enumerate_aOrbitModules(aDiscoveryModuleFoundProc, void*, uint32_t) {
  return 0;
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t*, uint32_t) {
  return 0;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t, char*, uint32_t) {
  return 0;
}
