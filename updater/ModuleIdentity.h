#pragma once
// Which module a link reaches. A module that restarts (into its loader, or after a dropped
// link) is looked for again, and whatever answers there must be proven to be the same
// module before anything more is written into it: another module's loader may be on the
// same bus showing the unset serial number, and firmware sent to it would overwrite that
// module.

#include "link/aError.h"
#include "link/discover.h"
#include "updater/DeviceInfo.h"

#include <cstdint>
#include <string>

namespace Merovant {
namespace Tessarine {
class Module;
}
} // namespace Merovant
struct FindPolicy;
struct FindOutcome;

// The serial number of a module whose own is not set: a loader that does not know it.
constexpr uint32_t MODULE_UNSET_SERIAL = 0xDEADDEAD;

// Where a module was reached and which serial number it has, captured from its link before
// the first write. Two facts prove a later link reaches the same module:
// - the same place: on USB the same bus and hub port path (a module that re-enumerates keeps
//   its physical port; only its address changes), on TCP/IP the same address and port;
// - the serial number the module reports over the link is its own, or the unset one (a
//   loader that does not know it). Any other serial number is another module.
// A place that is not known (a USB link opened without discovery, another transport) proves
// nothing: such a module cannot be found again safely.
struct ModuleIdentity {
  linkType type = LINKTYPE_NONE;
  uint32_t serial = 0;
  uint8_t bus = 0; // USB; 0: not known
  uint8_t port_depth = 0;
  uint8_t ports[7] = {0};
  uint32_t ip_address = 0; // TCP/IP, network byte order
  uint32_t ip_port = 0;

  // The identity of the module reached by `module`'s link, whose serial number is `serial`.
  // False when the link does not tell where the module is (the identity stays empty and
  // proves nothing).
  static bool Capture(const Merovant::Tessarine::Module& module, uint32_t serial,
                      ModuleIdentity* identity);

  // The identity of the module a discovered specifier names: its transport, serial number and
  // place as discovery gave them (a USB place of bus 0 stays not known).
  static ModuleIdentity FromSpec(const linkSpec& spec);

  // Whether a discovered specifier is at this module's place and shows a serial number this
  // module may show (its own, or the unset one). Used to pick the module out of a search.
  bool Matches(const linkSpec& spec) const;

  // The proof, on a freshly connected link: the link reaches this module's place and the
  // module answers over it with its own serial number or the unset one. False, with the
  // reason in `why`, otherwise; nothing may then be written into the module. `at_place`
  // (when given) tells whether the link did reach this module's place: what answered there
  // may be the module itself, showing another serial number.
  bool ProvenBy(Merovant::Tessarine::Module& module, std::string* why,
                bool* at_place = nullptr) const;

  // The place for messages: "USB bus 1 port 3.2", "TCP/IP 127.0.0.1:9000".
  std::string Place() const;

  // Finds this module again and connects `module` to it (updater/FindAgain.h): looks where
  // and for what `policy` says, and proves what answers (ProvenBy, or the serial number it
  // reports where the place is not required) before it is taken. aErrNone with `module`
  // connected to it; aErrNotFound when it did not come back within the policy's bounds,
  // aErrDuplicate when several could be it, aErrConnection when the link it is asked over
  // dropped, aErrCancel on a stop; `module` is then left disconnected (through a router:
  // as it was). `outcome` (may be null) tells how the search went.
  aErr FindAgain(Merovant::Tessarine::Module& module, const FindPolicy& policy,
                 FindOutcome* outcome = nullptr) const;
};

// The serial number the module at the other end of `module`'s link reports of itself, read
// over that link (the module's own answer, not what discovery said of it). aErrNone with
// `shown` set, or the error of the read.
aErr ReadReportedSerial(Merovant::Tessarine::Module& module, uint32_t* shown);

// Whether the module that `module`'s link reaches reports exactly `serial`: the check made
// before anything is written into a module. A discovery answer may be stale or lie, placing
// a module where another one answers; the unset serial number proves nothing either (any
// loader shows it). False, with the reason in `why` ("it reports the serial number
// 7B000002"), otherwise.
bool ReportsSerial(Merovant::Tessarine::Module& module, uint32_t serial, std::string* why);

// Where a discovered module is, as a key: two specifiers with the same key lead to one module,
// whatever serial numbers discovery gave them (USB bus and port path, TCP/IP address and
// port). A USB module whose port is not known is keyed by its serial number.
std::string PlaceKey(const linkSpec& spec);

// Reads, over `module`'s link, the serial number of the module that discovery listed as
// `device` and records it (`reported_serial`). aErrNone when it is the one discovery gave;
// aErrNotFound, with `serial_mismatch` set, when another module answers at that place; the
// read's error when it cannot be read.
aErr CheckReportedSerial(Merovant::Tessarine::Module& module, DeviceInfo& device);
