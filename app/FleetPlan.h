#pragma once
// What a fleet update (-U --all, or -U --dry-run) shows besides its summary: the plan of a dry
// run as a table or one JSON document, and the rule its exit status follows.

#include "app/UpdaterDisplayInterface.h"
#include "updater/UpdaterFleet.h"

#include <string>
#include <vector>

// The plan of a dry run: "Fleet plan: N to update, N already, N skipped, N failed", then per
// module its serial number, model, version and build it runs now, the build it would get, the
// action ("update", "already", "skip", "error") and why.
void _display_fleet_plan(UpdaterDisplayInterface& display, const std::vector<FleetModule>& modules);

// The plan as one document: {"dry_run": true, "update": 2, "already": 1, "skip": 1, "error": 0,
// "modules": [{"serial": "40F5849A", "model": "TS-IO4", "transport": "USB", "version":
// "2.10.4", "build_now": 5001, "build": 5002, "action": "update", "reason": ""}, ...]} in
// discovery order. A version or build that is not known is null.
std::string _json_fleet_plan(const std::vector<FleetModule>& modules);

// The modules that took part in the run: every one not skipped (for its model, its serial
// number or a loader). A module that already runs its build took part.
size_t _fleet_matched(const std::vector<FleetModule>& modules);
