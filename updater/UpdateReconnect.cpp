// Finding a module again during an update: after its loader started (where it was first
// reached, or through its router) and after REBOOT behind a router.

#include "updater/UpdateReconnect.h"

#include "app/Log.h"
#include "device/Module.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/Tessarine-C.h"
#include "link/aVersion.h"
#include "link/unix_time.h"
#include "updater/StopToken.h"
#include "updater/UpdaterInternal.h"

#include <cstdio>

namespace {

using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

// Attempts, and the pause between them, to find a module again after its loader started.
constexpr int sLOADER_RECONNECT_ATTEMPTS = 15;
constexpr unsigned sLOADER_RECONNECT_PAUSE_MS = 1000;
// A module that restarts into its loader drops its link shortly after it answers LOAD.
constexpr unsigned sLOADER_SETTLE_MS = 500;

struct PlaceSearch {
  const ModuleIdentity* identity;
  linkSpec found;
  int matches;
};

// Enumeration callback of _connect_at_usb_place: the modules at the identity's place.
bool _discovered_at_place(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<PlaceSearch*>(reference);
  if (!search->identity->Matches(*spec)) return true;
  if (search->matches++ == 0) search->found = *spec;
  *counted = true;
  return true;
}

// Connects `module` to what is at the identity's place on USB now. aErrNotFound when
// nothing fitting is there.
aErr _connect_at_usb_place(Module& module, const ModuleIdentity& identity) {
  PlaceSearch search{&identity, linkSpec{}, 0};
  aDiscovery_EnumerateModules(LINKTYPE_USB, _discovered_at_place, &search, sDISCOVERY_INTERFACE);
  if (search.matches == 0) return aErrNotFound;
  return module.connectFromSpec(search.found);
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
// A stop requested meanwhile ends the search at its next pause (aErrCancel in `why_not`).
bool _find_module_again(UpdaterDisplayInterface& display, Module& module,
                        const ModuleIdentity& identity, const StopToken* stop, aErr* why_not) {
  const unsigned int serial = identity.serial;
  const linkType type = identity.type;
  *why_not = aErrNotFound;
  if (StopWait(stop, sLOADER_SETTLE_MS)) {
    *why_not = aErrCancel;
    return false;
  }
  std::string why, refused;
  // Whether a refused answer came from the module's own place: the loader was written there,
  // so what answered cannot be said to be untouched.
  bool at_place = false, refused_at_place = false;
  if (module.isConnected()) {
    if (identity.ProvenBy(module, &why, &at_place)) return true;
    refused = why;
    refused_at_place = at_place;
    Log::log(DEBUG_APP, "Module %08X: the link after LOAD is not to it (%s); left alone.\n", serial,
             why.c_str());
  }
  module.disconnect();
  for (int attempt = 1; attempt <= sLOADER_RECONNECT_ATTEMPTS; ++attempt) {
    aErr err = aErrNotFound;
    if (type == LINKTYPE_USB) {
      if (attempt % 3 == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Tessarine_libusb_exit();
      }
      err = _connect_at_usb_place(module, identity);
    } else {
      // The same address and port: a module that moved elsewhere could not be told from
      // another one.
      err = module.reconnect();
    }
    if (err == aErrNone && module.isConnected()) {
      if (identity.ProvenBy(module, &why, &at_place)) return true;
      refused = why;
      refused_at_place = at_place;
      err = aErrNotFound;
    }
    module.disconnect();
    Log::log(DEBUG_APP, "Module %08X not back at %s (attempt %d of %d, %d%s%s).\n", serial,
             identity.Place().c_str(), attempt, sLOADER_RECONNECT_ATTEMPTS, err,
             why.empty() ? "" : ": ", why.c_str());
    why.clear();
    if (StopWait(stop, sLOADER_RECONNECT_PAUSE_MS)) {
      *why_not = aErrCancel;
      return false;
    }
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back over %s after its loader started (%d attempts "
                  "over %u sec)",
                  serial, _transport_name(type), sLOADER_RECONNECT_ATTEMPTS,
                  sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS / 1000);
  if (!refused.empty() && !refused_at_place)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Another module answered in its place and was left untouched: %s",
                    refused.c_str());
  else if (!refused.empty())
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "What answered at %s after the loader started is not module %08X; the "
                    "firmware was not sent: %s",
                    identity.Place().c_str(), serial, refused.c_str());
  return false;
}

// Behind a router the module's restart into its loader leaves the router's link up; the
// module itself is away from the router's network for a moment. Its serial number is asked
// for through the router until it answers again, within a bounded time. False when it did
// not come back (or the router's link went away).
bool _await_routed_module(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                          unsigned int router_serial, const StopToken* stop, aErr* why_not) {
  *why_not = aErrNotFound;
  if (StopWait(stop, sLOADER_SETTLE_MS)) {
    *why_not = aErrCancel;
    return false;
  }
  const unsigned limit_ms = sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS;
  const uint64_t start = aTime_GetMSTicks();
  SystemClass system;
  system.init(&module, 0);
  aErr err = aErrNotFound;
  uint32_t answered = 0;
  while (module.isConnected()) {
    err = system.getSerialNumber(&answered);
    if (err == aErrNone && answered == serial) return true;
    Log::log(DEBUG_APP, "Module %08X not back through router %08X yet (%d, serial %08X).\n", serial,
             router_serial, err, answered);
    if (aTime_GetMSTicks() - start >= limit_ms) break;
    if (StopWait(stop, sLOADER_RECONNECT_PAUSE_MS / 2)) {
      *why_not = aErrCancel;
      return false;
    }
  }
  if (!module.isConnected()) {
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
  const uint64_t start = aTime_GetMSTicks();
  SystemClass system;
  system.init(&module, 0);
  std::string last = "none";
  for (;;) {
    if (!module.isConnected()) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "The link to router %08X dropped while module %08X restarted after REBOOT",
                      router_serial, serial);
      return false;
    }
    uint32_t answered = 0, packed = 0;
    aErr err = system.getSerialNumber(&answered);
    if (err == aErrNone) err = system.getVersion(&packed);
    if (err == aErrNone) {
      char shown[32];
      aVersion_ParseString(packed, shown, sizeof shown);
      char text[96];
      std::snprintf(text, sizeof text, "serial number %08X, firmware %s", answered, shown);
      last = text;
      if (answered == serial && (version.empty() || version == shown)) return true;
    }
    Log::log(DEBUG_APP, "Module %08X not back through router %08X after REBOOT yet (%d, %s).\n",
             serial, router_serial, err, last.c_str());
    if (aTime_GetMSTicks() - start >= limit_ms) break;
    aTime_MSSleep(sLOADER_RECONNECT_PAUSE_MS / 4);
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back through router %08X with firmware %s after "
                  "REBOOT within %u sec (last answer: %s)",
                  serial, router_serial, version.empty() ? "(any)" : version.c_str(),
                  limit_ms / 1000, last.c_str());
  return false;
}
