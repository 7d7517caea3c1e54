// ModuleIdentity::FindAgain: the one search for a module that restarted.

#include "updater/FindAgain.h"

#include "app/Log.h"
#include "device/Module.h"
#include "link/Tessarine-C.h"
#include "link/aUsbArrivals.h"
#include "link/unix_time.h"
#include "updater/ModuleIdentity.h"
#include "updater/StopToken.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using Merovant::Tessarine::Module;

namespace {

// How often the old link is looked at while it is expected to drop.
constexpr unsigned sSETTLE_POLL_MS = 10;
// Slices of a wait for a USB arrival, so that a stop is seen within one.
constexpr unsigned sARRIVAL_SLICE_MS = 50;

struct UsbCandidates {
  const ModuleIdentity* identity;
  const FindPolicy* policy;
  std::vector<linkSpec> own, unset;
};

// Enumeration callback: the modules on USB that may be the one looked for.
bool _usb_candidate(const linkSpec* spec, bool* counted, void* reference) {
  auto* found = static_cast<UsbCandidates*>(reference);
  const ModuleIdentity& identity = *found->identity;
  if (found->policy->place_required && !identity.Matches(*spec)) return true;
  if (spec->serial_num == identity.serial)
    found->own.push_back(*spec);
  else if (found->policy->unset_serial && spec->serial_num == MODULE_UNSET_SERIAL)
    found->unset.push_back(*spec);
  else
    return true;
  *counted = true;
  return true;
}

class Search {
public:
  Search(const ModuleIdentity& identity, const FindPolicy& policy, Module& module,
         FindOutcome& outcome)
      : identity_(identity), policy_(policy), module_(module), outcome_(outcome) {}

  aErr run();

private:
  // One look: connects to what may be the module and proves it. aErrNone when it is the
  // module; `why` says why what answered was refused.
  aErr look(std::string& why, bool& at_place);
  aErr connect_usb();
  aErr connect_tcpip();
  bool prove(std::string& why, bool& at_place);
  // Waits until the module may be back within this attempt, which ends at `end`: false when
  // the attempt ran out. aErrCancel in `stopped` when a stop came.
  bool wait_for_change(uint64_t end, uint64_t seen, bool& stopped);
  void refused(const std::string& why, bool at_place) {
    if (why.empty()) return;
    outcome_.refused = why;
    outcome_.refused_at_place = at_place;
  }

  const ModuleIdentity& identity_;
  const FindPolicy& policy_;
  Module& module_;
  FindOutcome& outcome_;
  std::unique_ptr<aUsbArrivals> arrivals_;
};

aErr Search::run() {
  // Whether the search makes the module's links itself.
  const bool own_links = !policy_.through_link && !policy_.look;
  const bool usb = identity_.type == LINKTYPE_USB && own_links;
  // Watching starts before the module can be back, so that its arrival is not missed.
  if (usb) arrivals_ = std::make_unique<aUsbArrivals>();
  if (own_links) {
    const uint64_t settled = aTime_GetMSTicks() + policy_.settle_ms;
    while (module_.isConnected() && aTime_GetMSTicks() < settled)
      if (StopWait(policy_.stop, sSETTLE_POLL_MS)) return aErrCancel;
    if (module_.isConnected()) {
      std::string why;
      bool at_place = false;
      if (prove(why, at_place)) return aErrNone;
      refused(why, at_place);
      if (policy_.missed) policy_.missed(0, aErrNotFound, why);
    }
    module_.disconnect();
  } else if (policy_.through_link && StopWait(policy_.stop, policy_.settle_ms)) {
    return aErrCancel;
  }
  const uint64_t start = aTime_GetMSTicks();
  for (int attempt = 1; attempt <= policy_.attempts; ++attempt) {
    outcome_.attempts = attempt;
    const uint64_t end = start + static_cast<uint64_t>(attempt) * policy_.pause_ms;
    if (usb && policy_.refresh_every > 0 && attempt % policy_.refresh_every == 0) {
      if (policy_.refresh_log) Log::log(DEBUG_APP, "%s", policy_.refresh_log);
      Tessarine_libusb_exit();
    }
    aErr err = aErrNotFound;
    std::string why;
    for (;;) {
      const uint64_t seen = arrivals_ ? arrivals_->Arrivals() : 0;
      bool at_place = false;
      why.clear();
      err = look(why, at_place);
      if (err == aErrNone) return aErrNone;
      if (own_links) module_.disconnect();
      if (err == aErrDuplicate || (policy_.through_link && err == aErrConnection)) return err;
      refused(why, at_place);
      bool stopped = false;
      const bool again = wait_for_change(end, seen, stopped);
      if (stopped) return aErrCancel;
      if (!again) break;
    }
    if (policy_.missed) policy_.missed(attempt, err, why);
  }
  return aErrNotFound;
}

bool Search::wait_for_change(uint64_t end, uint64_t seen, bool& stopped) {
  stopped = false;
  for (;;) {
    const uint64_t now = aTime_GetMSTicks();
    if (now >= end) return false;
    const unsigned left = static_cast<unsigned>(end - now);
    if (arrivals_ && arrivals_->Watching()) {
      // An arrival on the bus is the module coming back, or may be.
      if (arrivals_->WaitBeyond(seen, std::min(left, sARRIVAL_SLICE_MS))) return true;
      if (StopRequested(policy_.stop)) {
        stopped = true;
        return false;
      }
      continue;
    }
    if (StopWait(policy_.stop, std::min(left, FIND_POLL_MS))) {
      stopped = true;
      return false;
    }
    return true;
  }
}

aErr Search::look(std::string& why, bool& at_place) {
  aErr err = aErrNone;
  if (policy_.look) {
    return policy_.look(&why);
  } else if (policy_.through_link) {
    if (!module_.isConnected()) return aErrConnection;
  } else if (identity_.type == LINKTYPE_USB) {
    err = connect_usb();
  } else if (identity_.type == LINKTYPE_TCPIP) {
    err = connect_tcpip();
  } else {
    return aErrNotFound;
  }
  if (err != aErrNone) return err;
  if (!module_.isConnected()) return aErrNotFound;
  return prove(why, at_place) ? aErrNone : aErrNotFound;
}

aErr Search::connect_usb() {
  UsbCandidates found{&identity_, &policy_, {}, {}};
  aDiscovery_EnumerateModules(LINKTYPE_USB, _usb_candidate, &found, 0);
  const std::vector<linkSpec>& take = !found.own.empty() ? found.own : found.unset;
  if (take.empty()) return aErrNotFound;
  if (take.size() > 1 && !policy_.place_required) {
    Log::log(DEBUG_APP, "%zu modules on USB show %08X; none is taken.\n", take.size(),
             take.front().serial_num);
    return aErrDuplicate;
  }
  return module_.connectFromSpec(take.front());
}

aErr Search::connect_tcpip() {
  // The same address and port: a module that moved elsewhere could not be told from another.
  linkSpec spec{};
  spec.type = LINKTYPE_TCPIP;
  spec.serial_num = identity_.serial;
  spec.t.ip.ip_address = identity_.ip_address;
  spec.t.ip.ip_port = identity_.ip_port;
  return module_.connectFromSpec(spec);
}

bool Search::prove(std::string& why, bool& at_place) {
  at_place = false;
  if (policy_.place_required && !policy_.through_link) {
    if (!identity_.ProvenBy(module_, &why, &at_place)) return false;
    // ProvenBy lets a loader showing the unset serial number pass; the policy may not.
    if (!policy_.unset_serial && !ReportsSerial(module_, identity_.serial, &why)) return false;
  } else if (policy_.ask_serial || policy_.through_link) {
    uint32_t shown = 0;
    const aErr err = ReadReportedSerial(module_, &shown);
    outcome_.shown = shown;
    char text[96];
    if (err != aErrNone) {
      std::snprintf(text, sizeof text, "it does not tell its serial number (%s)",
                    aError_GetErrorText(err));
      why = text;
      return false;
    }
    if (shown != identity_.serial && !(policy_.unset_serial && shown == MODULE_UNSET_SERIAL)) {
      std::snprintf(text, sizeof text, "it reports the serial number %08X", shown);
      why = text;
      return false;
    }
  }
  return !policy_.accept || policy_.accept(module_, &why);
}

} // namespace

aErr ModuleIdentity::FindAgain(Module& module, const FindPolicy& policy,
                               FindOutcome* outcome) const {
  FindOutcome local;
  FindOutcome& out = outcome ? *outcome : local;
  out = FindOutcome{};
  return Search(*this, policy, module, out).run();
}
