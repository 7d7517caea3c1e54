#pragma once
// Finding a module again during an update, each wait bounded and ended early by a stop:
// after its loader started (where it was first reached, proven by its identity, or through
// its router) and after REBOOT behind a router. Each shows why it gave up.

#include "app/UpdaterDisplayInterface.h"
#include "link/aError.h"
#include "updater/ModuleIdentity.h"

#include <string>

class StopToken;

// After the loader started: the module at the identity's place, proven to be it. False, the
// reason shown, when it did not come back (aErrCancel in `why_not` when a stop ended the
// search); the link is then left disconnected. `found_again`: the loader stage found the
// module in its loader already, so its link is not one still to drop.
bool _find_module_again(UpdaterDisplayInterface& display, Merovant::Tessarine::Module& module,
                        const ModuleIdentity& identity, const StopToken* stop, aErr* why_not,
                        bool found_again = false);

// After the loader started behind a router: the module answers through the router again
// with its serial number.
bool _await_routed_module(UpdaterDisplayInterface& display, Merovant::Tessarine::Module& module,
                          unsigned int serial, unsigned int router_serial, const StopToken* stop,
                          aErr* why_not);

// After REBOOT behind a router: the module answers again with its serial number and the
// firmware `version` (any when empty).
bool _await_routed_module_back(UpdaterDisplayInterface& display,
                               Merovant::Tessarine::Module& module, unsigned int serial,
                               unsigned int router_serial, const std::string& version);
