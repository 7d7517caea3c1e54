// Feeds arbitrary datagrams to the discovery reply parsers: the first byte picks the parser
// and the sender address is taken from the input too. Every specifier taken must be one
// that a search may hand on: the right type, the fields from the bytes, and nothing in the
// bytes that the type does not use.
#include "link/discover.h"

#include <cstdlib>
#include <cstring>

namespace {

bool tailIsZero(const linkSpec& spec, size_t from) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
  for (size_t i = from; i < sizeof spec; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool networked = data[0] & 1;
  ++data;
  --size;
  linkSpec spec;
  memset(&spec, 0xCC, sizeof spec);
  if (networked) {
    if (!aDiscovery_ParseNetworkedReply(data, size, &spec)) return 0;
    if (size != sizeof spec) std::abort();
    if (spec.type < LINKTYPE_AORBIT_FIRST || spec.type > LINKTYPE_AORBIT_LAST) std::abort();
    if (spec.t.ip.ip_port == 0 || spec.t.ip.ip_port > 0xFFFF) std::abort();
    if (std::memcmp(&spec, data, 32) != 0 || !tailIsZero(spec, 32)) std::abort();
    return 0;
  }
  uint32_t sender = 0;
  if (size >= 4) {
    std::memcpy(&sender, data, 4);
    data += 4;
    size -= 4;
  }
  if (!aDiscovery_ParseTCPIPReply(data, size, sender, &spec)) {
    if (size >= 8) std::abort();
    return 0;
  }
  if (size < 8 || spec.type != LINKTYPE_TCPIP || spec.module > 0xFF || spec.t.ip.ip_port > 0xFFFF ||
      spec.t.ip.ip_address != sender || spec.router != spec.module ||
      spec.router_serial != spec.serial_num)
    std::abort();
  if (spec.model != (size > 12 ? data[12] : 0xFFu)) std::abort();
  if (!tailIsZero(spec, 32)) std::abort();
  return 0;
}
