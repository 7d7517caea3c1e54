// Finding a module again during an update: after its loader started (where it was first
// reached, or through its router) and after REBOOT behind a router. Each is a policy of
// ModuleIdentity::FindAgain with the bounds the update procedure has always had.

#include "updater/UpdateReconnect.h"

#include "app/Log.h"
#include "device/Module.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/aVersion.h"
#include "updater/FindAgain.h"
#include "updater/StopToken.h"
#include "updater/UpdaterInternal.h"

#include <cstdio>

namespace {

using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

// Attempts, and the longest pause between them, to find a module again after its loader
// started: 15 s at most.
constexpr int sLOADER_RECONNECT_ATTEMPTS = 15;
constexpr unsigned sLOADER_RECONNECT_PAUSE_MS = 1000;
// A module that restarts into its loader drops its link shortly after it answers LOAD: at
// most this long.
constexpr unsigned sLOADER_SETTLE_MS = 500;

FindPolicy _after_load_policy(const StopToken* stop) {
  FindPolicy policy;
  policy.attempts = sLOADER_RECONNECT_ATTEMPTS;
  policy.pause_ms = sLOADER_RECONNECT_PAUSE_MS;
  policy.settle_ms = sLOADER_SETTLE_MS;
  policy.stop = stop;
  return policy;
}

} // namespace

// After the loader started, the module is looked for again where it was first reached: on
// USB at the same bus and port path (showing its own serial number, or the unset one of a
// loader that does not know it), on TCP/IP at the same address and port. Whatever the link
// reaches is proven to be the module (ModuleIdentity::ProvenBy) before the firmware stage
// may write into it: the loader stage's own reconnection may have taken any loader on the
// bus that shows the unset serial number. Something that cannot be proven is let go
// untouched and the search goes on, bounded. False, with the reason shown, when the module
// did not come back; the link is then left disconnected.
// A stop requested meanwhile ends the search at once (aErrCancel in `why_not`).
bool _find_module_again(UpdaterDisplayInterface& display, Module& module,
                        const ModuleIdentity& identity, const StopToken* stop, aErr* why_not,
                        bool found_again) {
  const unsigned int serial = identity.serial;
  const linkType type = identity.type;
  FindPolicy policy = _after_load_policy(stop);
  if (found_again) policy.settle_ms = 0; // the link is the loader's: proven as it is
  policy.unset_serial = true;
  policy.place_required = true;
  policy.refresh_every = 3;
  policy.refresh_log = FIND_REFRESH_LOG;
  const std::string place = identity.Place();
  policy.missed = [&](int attempt, aErr err, const std::string& why) {
    if (attempt == 0)
      Log::log(DEBUG_APP, "Module %08X: the link after LOAD is not to it (%s); left alone.\n",
               serial, why.c_str());
    else
      Log::log(DEBUG_APP, "Module %08X not back at %s (attempt %d of %d, %d%s%s).\n", serial,
               place.c_str(), attempt, sLOADER_RECONNECT_ATTEMPTS, err, why.empty() ? "" : ": ",
               why.c_str());
  };
  // Whether a refused answer came from the module's own place (the loader was written there,
  // so what answered cannot be said to be untouched) chooses the message.
  FindOutcome outcome;
  const aErr err = identity.FindAgain(module, policy, &outcome);
  if (err == aErrNone) return true;
  *why_not = err == aErrCancel ? aErrCancel : aErrNotFound;
  if (err == aErrCancel) return false;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back over %s after its loader started (%d attempts "
                  "over %u sec)",
                  serial, _transport_name(type), sLOADER_RECONNECT_ATTEMPTS,
                  sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS / 1000);
  const std::string& refused = outcome.refused;
  if (!refused.empty() && !outcome.refused_at_place)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Another module answered in its place and was left untouched: %s",
                    refused.c_str());
  else if (!refused.empty())
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "What answered at %s after the loader started is not module %08X; the "
                    "firmware was not sent: %s",
                    place.c_str(), serial, refused.c_str());
  return false;
}

// Behind a router the module's restart into its loader leaves the router's link up; the
// module itself is away from the router's network for a moment. Its serial number is asked
// for through the router until it answers again, within a bounded time. False when it did
// not come back (or the router's link went away).
bool _await_routed_module(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                          unsigned int router_serial, const StopToken* stop, aErr* why_not) {
  const unsigned limit_ms = sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS;
  FindPolicy policy = _after_load_policy(stop);
  policy.through_link = true;
  FindOutcome outcome;
  policy.missed = [&](int, aErr err, const std::string&) {
    Log::log(DEBUG_APP, "Module %08X not back through router %08X yet (%d, serial %08X).\n", serial,
             router_serial, err, outcome.shown);
  };
  ModuleIdentity identity;
  identity.serial = serial;
  const aErr err = identity.FindAgain(module, policy, &outcome);
  if (err == aErrNone) return true;
  *why_not = err == aErrCancel ? aErrCancel : aErrNotFound;
  if (err == aErrCancel) return false;
  if (err == aErrConnection || !module.isConnected()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The link to router %08X dropped while module %08X started its loader",
                    router_serial, serial);
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back through router %08X after its loader started "
                  "(no answer for %u sec)",
                  serial, router_serial, limit_ms / 1000);
  return false;
}

// After REBOOT a module behind a router is away from the router's network while it
// restarts; the update has worked only once it answers through the router again with its
// serial number and the firmware version the file names (`version`; any version when the
// file names none). Asked until then, within a bounded time. False, with the reason shown,
// when it did not come back so (or the router's link went away).
bool _await_routed_module_back(UpdaterDisplayInterface& display, Module& module,
                               unsigned int serial, unsigned int router_serial,
                               const std::string& version) {
  const unsigned limit_ms = sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS;
  FindPolicy policy;
  policy.attempts = sLOADER_RECONNECT_ATTEMPTS;
  policy.pause_ms = sLOADER_RECONNECT_PAUSE_MS;
  policy.through_link = true;
  std::string last = "none";
  // Its own serial number is not enough: it must run the firmware the file names.
  policy.accept = [&](Module& found, std::string* why) {
    SystemClass system;
    system.init(&found, 0);
    uint32_t packed = 0;
    const aErr err = system.getVersion(&packed);
    if (err != aErrNone) {
      *why = aError_GetErrorText(err);
      return false;
    }
    char shown[32];
    aVersion_ParseString(packed, shown, sizeof shown);
    char text[96];
    std::snprintf(text, sizeof text, "serial number %08X, firmware %s", serial, shown);
    last = text;
    *why = text;
    return version.empty() || version == shown;
  };
  policy.missed = [&](int, aErr err, const std::string&) {
    Log::log(DEBUG_APP, "Module %08X not back through router %08X after REBOOT yet (%d, %s).\n",
             serial, router_serial, err, last.c_str());
  };
  ModuleIdentity identity;
  identity.serial = serial;
  const aErr err = identity.FindAgain(module, policy);
  if (err == aErrNone) return true;
  if (err == aErrConnection || !module.isConnected()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The link to router %08X dropped while module %08X restarted after REBOOT",
                    router_serial, serial);
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back through router %08X with firmware %s after "
                  "REBOOT within %u sec (last answer: %s)",
                  serial, router_serial, version.empty() ? "(any)" : version.c_str(),
                  limit_ms / 1000, last.c_str());
  return false;
}
