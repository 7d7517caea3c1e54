/*
 * Captures where a module was reached and which serial number it has, then later decides whether a
 * discovered specifier or a freshly connected link leads to that same module. Identities are built
 * from link specifiers. A later link is judged first by its place and then by the serial number
 * the module itself reports over it, read through its system class. Discovery listings use the
 * same place and serial checks to key modules and flag ones that answer with another serial
 * number.
 */
#include "updater/ModuleIdentity.h"

#include "device/Module.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/aError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>

using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

namespace {

// The unset serial number fits any module, because a loader that does not know its own shows it;
// only the place can then tell modules apart.
bool _serial_fits(uint32_t shown, uint32_t own) {
  return shown == own || shown == MODULE_UNSET_SERIAL;
}

// Unlike Capture, this never fails. A USB depth over 7 is clipped so the copy stays within
// `ports`, and any other transport gives an identity holding only its type.
ModuleIdentity _at(const linkSpec& spec) {
  ModuleIdentity at;
  at.type = spec.type;
  if (spec.type == LINKTYPE_USB) {
    at.bus = spec.t.usb.bus;
    at.port_depth = std::min<uint8_t>(spec.t.usb.port_depth, 7);
    std::copy(spec.t.usb.ports, spec.t.usb.ports + at.port_depth, at.ports);
  } else if (spec.type == LINKTYPE_TCPIP) {
    at.ip_address = spec.t.ip.ip_address;
    at.ip_port = spec.t.ip.ip_port;
  }
  return at;
}

std::string _place_of(const linkSpec& spec) {
  return _at(spec).Place();
}

} // namespace

bool ModuleIdentity::Capture(const Module& module, uint32_t serial, ModuleIdentity* identity) {
  if (!identity) return false;
  *identity = ModuleIdentity{};
  linkSpec spec{};
  if (module.getLinkSpecifier(&spec) != aErrNone) return false;
  ModuleIdentity captured;
  captured.type = spec.type;
  captured.serial = serial;
  if (spec.type == LINKTYPE_USB) {
    // Bus 0 or depth 0 means the place is not known; a depth over 7 would overrun `ports`.
    if (spec.t.usb.bus == 0 || spec.t.usb.port_depth == 0 || spec.t.usb.port_depth > 7)
      return false;
    captured.bus = spec.t.usb.bus;
    captured.port_depth = spec.t.usb.port_depth;
    std::copy(spec.t.usb.ports, spec.t.usb.ports + captured.port_depth, captured.ports);
  } else if (spec.type == LINKTYPE_TCPIP) {
    // An address or port of 0 leaves the place unknown.
    if (spec.t.ip.ip_address == 0 || spec.t.ip.ip_port == 0) return false;
    captured.ip_address = spec.t.ip.ip_address;
    captured.ip_port = spec.t.ip.ip_port;
  } else {
    return false;
  }
  *identity = captured;
  return true;
}

ModuleIdentity ModuleIdentity::FromSpec(const linkSpec& spec) {
  ModuleIdentity identity = _at(spec);
  identity.serial = spec.serial_num;
  return identity;
}

bool ModuleIdentity::Matches(const linkSpec& spec) const {
  if (type == LINKTYPE_NONE || spec.type != type || !_serial_fits(spec.serial_num, serial))
    return false;
  // The whole hub path must match, depth included: bus 1 path 3.2 does not match bus 1 path 3.2.1.
  // An identity with bus 0 matches nothing.
  if (type == LINKTYPE_USB)
    return bus != 0 && spec.t.usb.bus == bus && spec.t.usb.port_depth == port_depth &&
           std::equal(ports, ports + port_depth, spec.t.usb.ports);
  return spec.t.ip.ip_address == ip_address && spec.t.ip.ip_port == ip_port;
}

bool ModuleIdentity::ProvenBy(Module& module, std::string* why, bool* at_place) const {
  std::string reason;
  if (at_place) *at_place = false;
  linkSpec spec{};
  char text[160];
  if (type == LINKTYPE_NONE) {
    reason = "where it was first reached is not known";
  } else if (!module.isConnected()) {
    reason = "the link is not up";
  } else if (module.getLinkSpecifier(&spec) != aErrNone) {
    reason = "the link does not tell where it leads";
  } else if (!Matches(spec)) {
    std::snprintf(text, sizeof text, "the link reaches %08X at %s, not %s", spec.serial_num,
                  _place_of(spec).c_str(), Place().c_str());
    reason = text;
  } else {
    // The place fits; the module itself must not name another serial number.
    if (at_place) *at_place = true;
    uint32_t shown = 0;
    const aErr err = ReadReportedSerial(module, &shown);
    if (err != aErrNone) {
      std::snprintf(text, sizeof text, "it does not tell its serial number (%s)",
                    aError_GetErrorText(err));
      reason = text;
    } else if (!_serial_fits(shown, serial)) {
      std::snprintf(text, sizeof text, "it reports the serial number %08X", shown);
      reason = text;
    }
  }
  if (why) *why = reason;
  // An empty reason is the only success, so every failing branch above sets one.
  return reason.empty();
}

std::string ModuleIdentity::Place() const {
  char text[64];
  if (type == LINKTYPE_USB && bus != 0) {
    std::string path;
    // Builds a dotted path such as 3.2; the bound of 7 keeps a bad depth from reading past
    // `ports`.
    for (uint8_t i = 0; i < port_depth && i < 7; ++i)
      path += (i ? "." : "") + std::to_string(ports[i]);
    std::snprintf(text, sizeof text, "USB bus %u port %s", bus, path.c_str());
  } else if (type == LINKTYPE_TCPIP) {
    in_addr address{};
    // `ip_address` is already in network byte order, as `s_addr` expects.
    address.s_addr = ip_address;
    char dotted[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    std::snprintf(text, sizeof text, "TCP/IP %s:%u", dotted, ip_port);
  } else if (type == LINKTYPE_USB) {
    std::snprintf(text, sizeof text, "USB (port not known)");
  } else {
    std::snprintf(text, sizeof text, "an unknown place");
  }
  return text;
}

aErr ReadReportedSerial(Module& module, uint32_t* shown) {
  // `shown` is zeroed before the read, so a failed read leaves no earlier value behind.
  if (!shown) return aErrParam;
  *shown = 0;
  SystemClass system;
  system.init(&module, 0);
  return system.getSerialNumber(shown);
}

bool ReportsSerial(Module& module, uint32_t serial, std::string* why) {
  char text[160] = "";
  uint32_t shown = 0;
  const aErr err = ReadReportedSerial(module, &shown);
  // Unlike ProvenBy, only an exact match passes here: the unset serial number fails.
  if (err != aErrNone)
    std::snprintf(text, sizeof text, "it does not tell its serial number (%s)",
                  aError_GetErrorText(err));
  else if (shown != serial)
    std::snprintf(text, sizeof text, "it reports the serial number %08X", shown);
  if (why) *why = text;
  // The text stays empty only when both checks pass.
  return text[0] == '\0';
}

std::string PlaceKey(const linkSpec& spec) {
  const ModuleIdentity at = _at(spec);
  // A known place is the key, so two discoveries of one module under different serial numbers
  // collapse into one; otherwise type and serial number keep entries apart.
  if ((spec.type == LINKTYPE_USB && at.bus != 0) || spec.type == LINKTYPE_TCPIP) return at.Place();
  char text[48];
  std::snprintf(text, sizeof text, "type %d serial %08X", static_cast<int>(spec.type),
                spec.serial_num);
  return text;
}

aErr CheckReportedSerial(Module& module, DeviceInfo& device) {
  uint32_t shown = 0;
  const aErr err = ReadReportedSerial(module, &shown);
  // On a failed read, `reported_serial` and `serial_mismatch` are left as they were.
  if (err != aErrNone) return err;
  device.reported_serial = shown;
  device.serial_mismatch = shown != device.spec.serial_num;
  return device.serial_mismatch ? aErrNotFound : aErrNone;
}
