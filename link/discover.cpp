// Module discovery: the specifier records and the transport-independent searches.

#include "link/discover.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
  auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (spec) spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (!spec) return nullptr;
  auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (copy) memcpy(copy, spec, sizeof(linkSpec));
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return aErrParam;
  free(*spec);
  *spec = nullptr;
  return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface) {
  if (!callback) return 0;
  switch (type) {
  case LINKTYPE_USB:
    return aDiscovery_EnumerateUSBModules(callback, reference);
  case LINKTYPE_TCPIP:
    return aDiscovery_EnumerateTCPIPModules(callback, reference, networkInterface);
  case 4:
  case 5:
  case 6:
  case LINKTYPE_AORBIT_LAST:
    return aDiscovery_Enumerate_aOrbitModules(callback, reference, networkInterface);
  default:
    return 0; // none, serial ports and unknown types find nothing
  }
}

namespace {

struct FindRequest {
  uint32_t serial;  // wanted serial number; 0 takes the first non-zero one
  linkSpec* result; // filled on the first match
  bool found;
};

bool sFindCallback(const linkSpec* spec, bool* counted, void* reference) {
  auto* request = static_cast<FindRequest*>(reference);
  if (request->serial ? spec->serial_num != request->serial : spec->serial_num == 0) return true;
  memcpy(request->result, spec, sizeof(linkSpec));
  request->found = true;
  *counted = true;
  return false;
}

linkSpec* sFind(linkType type, uint32_t serial, uint32_t networkInterface) {
  FindRequest request{serial, aLinkSpec_Create(type), false};
  if (!request.result) return nullptr;
  aDiscovery_EnumerateModules(type, sFindCallback, &request, networkInterface);
  if (!request.found) aLinkSpec_Destroy(&request.result);
  return request.result;
}

} // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNum, uint32_t networkInterface) {
  if (serialNum == 0) return nullptr;
  return sFind(type, serialNum, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, networkInterface);
}

// The USB search lives with USB access; until it lands it finds nothing.
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc, void*) {
  return 0;
}
