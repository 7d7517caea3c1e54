#pragma once
// Finding a module again after it restarted (into its loader after LOAD, into its firmware
// after REBOOT, or after a dropped link): ModuleIdentity::FindAgain() with one of these
// policies. Every wait in it ends as soon as the module is back: on USB an arrival on the
// bus (libusb hotplug) wakes it, or a look every FIND_POLL_MS where arrivals are not
// reported; on TCP/IP a connection attempt every FIND_POLL_MS; through a router a question
// every FIND_POLL_MS. `attempts` times `pause_ms` bounds the whole search, as the fixed
// pauses between attempts did before.

#include "link/aError.h"

#include <cstdint>
#include <functional>
#include <string>

class StopToken;
namespace Merovant {
namespace Tessarine {
class Module;
}
} // namespace Merovant

// The longest pause between two looks where no event tells that the module is back.
constexpr unsigned FIND_POLL_MS = 100;

struct FindPolicy {
  // Attempts, each at most `pause_ms` long: the search ends after `attempts` * `pause_ms`
  // ms at the latest. Within an attempt the module is looked for again as soon as
  // something may have changed (see above).
  int attempts = 15;
  unsigned pause_ms = 1000;
  // Before the first look, at most this long for the link the module had to drop (it
  // answers LOAD and then restarts). A link still up after it is proven as it is. Through a
  // router nothing tells that the module has gone: the first question waits this long.
  unsigned settle_ms = 0;
  // What may answer: the module's own serial number always, the unset one (a loader that
  // does not know its own) when `unset_serial`; and where: only at the module's place (the
  // same USB bus and port path, the same TCP/IP address and port), or anywhere on its
  // transport. Searched anywhere, one module showing its own serial number is taken before
  // one showing the unset one, and two of the same kind end the search with aErrDuplicate:
  // they cannot be told apart.
  bool unset_serial = false;
  bool place_required = true;
  // Whether what answers is asked for its serial number over the new link (the proof). A
  // recovery loader fresh from the boot ROM may not answer it: its USB serial string is then
  // all there is to go by (place not required only).
  bool ask_serial = true;
  // Behind a router: the link stays up while the module restarts; the module is asked over
  // it, and a link that drops ends the search (aErrConnection).
  bool through_link = false;
  // Modules that have no link of their own to look over (those behind a router, seen by a
  // search of its network): how to look for them instead; aErrNone when back, with `why`
  // telling why what answered was not taken. The module object is then left untouched.
  std::function<aErr(std::string* why)> look;
  // USB: before every `refresh_every`-th attempt (0: never) the shared libusb context is
  // dropped, so that the next search starts with a fresh one; `refresh_log` (when given) is
  // logged under DEBUG_APP then.
  int refresh_every = 0;
  const char* refresh_log = nullptr;
  // Called once per attempt that ended without the module (attempt from 1, the last error
  // and why what answered was refused, empty when nothing did), for the caller's log line;
  // attempt 0: the link still up after the settling was refused.
  std::function<void(int attempt, aErr err, const std::string& why)> missed;
  // A further proof on the module found (its firmware version, say); false, with the reason
  // in `why`, sends the search on. Called with the module connected.
  std::function<bool(Merovant::Tessarine::Module& module, std::string* why)> accept;
  // A stop requested meanwhile ends the search at once (aErrCancel).
  const StopToken* stop = nullptr;
};

// How a search ended, beside its result.
struct FindOutcome {
  int attempts = 0; // attempts begun
  // Why the last thing that answered was not taken (empty when nothing did), and whether it
  // answered at the module's own place.
  std::string refused;
  bool refused_at_place = false;
  // The serial number the last answer reported where the place is not required; 0: none.
  uint32_t shown = 0;
};

// The log line every caller of the update procedure's searches writes before a refresh.
constexpr const char* FIND_REFRESH_LOG =
    "Failed enumeration after 3 tries, refreshing libusb context.\n";
