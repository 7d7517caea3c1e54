/*
 * Shows the plan of a dry run, either as a table or as one JSON document, and counts the modules
 * that took part. Both forms classify each module once through plan_action, so the counts in the
 * heading match the action words on the module lines. A version that is empty or a build of 0 is
 * not known, and shows as "-" in the table and null in JSON.
 */
#include "app/FleetPlan.h"

#include "app/JsonWriter.h"
#include "link/aLinkTypeName.h"

#include <cstdio>

namespace {

// A module's action in the plan.
const char* plan_action(FleetOutcome outcome) {
  // Planned and Updated both plan an update. Failed, Pending, Interrupted and any value not listed
  // fall through to "error".
  switch (outcome) {
  case FleetOutcome::Planned:
  case FleetOutcome::Updated:
    return "update";
  case FleetOutcome::Already:
    return "already";
  case FleetOutcome::Skipped:
    return "skip";
  case FleetOutcome::Failed:
  case FleetOutcome::Pending:
  case FleetOutcome::Interrupted: // a plan cut short: not known
    break;
  }
  return "error";
}

// The build a module runs now; 0 when it was not read.
unsigned build_now(const FleetModule& module) {
  // A build is reported only from a module that was read without error, so the zeros of a failed
  // read never appear as a build.
  return module.read && module.device.error == 0 ? module.device.build : 0;
}

std::string number_or_dash(unsigned number) {
  return number != 0 ? std::to_string(number) : "-";
}

const char* transport_text(linkType transport) {
  return aLinkType_Key(transport);
}

struct PlanCounts {
  unsigned update = 0, already = 0, skip = 0, error = 0;
};

// plan_action gives exactly one of the four words, so each module adds 1 to exactly one count. For
// example, outcomes Planned, Already, Skipped and Failed give counts of 1, 1, 1 and 1.
PlanCounts count_plan(const std::vector<FleetModule>& modules) {
  PlanCounts counts;
  for (const FleetModule& module : modules) {
    const std::string action = plan_action(module.outcome);
    counts.update += action == "update";
    counts.already += action == "already";
    counts.skip += action == "skip";
    counts.error += action == "error";
  }
  return counts;
}

} // namespace

void _display_fleet_plan(UpdaterDisplayInterface& display,
                         const std::vector<FleetModule>& modules) {
  const PlanCounts counts = count_plan(modules);
  display.message(UpdaterDisplayInterface::LEVEL_INFO,
                  "Fleet plan: %u to update, %u already, %u skipped, %u failed", counts.update,
                  counts.already, counts.skip, counts.error);
  display.message(
      UpdaterDisplayInterface::LEVEL_INFO,
      "    Device    Model        Version      Runs        Gets        Action   Reason");
  for (const FleetModule& module : modules) {
    const std::string version = module.version_before.empty() ? "-" : module.version_before;
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "    %08X  %-12s %-12s %-10s  %-10s  %-8s %s", module.device.spec.serial_num,
                    module.device.model_name.c_str(), version.c_str(),
                    number_or_dash(build_now(module)).c_str(), number_or_dash(module.build).c_str(),
                    plan_action(module.outcome), module.reason.c_str());
  }
}

std::string _json_fleet_plan(const std::vector<FleetModule>& modules) {
  const PlanCounts counts = count_plan(modules);
  JsonWriter json;
  json.begin_object().key("dry_run").boolean(true);
  json.key("update").number(counts.update).key("already").number(counts.already);
  json.key("skip").number(counts.skip).key("error").number(counts.error);
  json.key("modules").begin_array();
  for (const FleetModule& module : modules) {
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", module.device.spec.serial_num);
    json.begin_object().key("serial").value(serial);
    json.key("model").value(module.device.model_name);
    json.key("transport").value(transport_text(module.device.spec.type));
    json.key("version");
    if (module.version_before.empty())
      json.null();
    else
      json.value(module.version_before);
    json.key("build_now");
    if (build_now(module) != 0)
      json.number(build_now(module));
    else
      json.null();
    json.key("build");
    if (module.build != 0)
      json.number(module.build);
    else
      json.null();
    // reason is written even when empty, so every module object has the same members.
    json.key("action").value(plan_action(module.outcome)).key("reason").value(module.reason);
    json.end_object();
  }
  json.end_array().end_object();
  return json.text() + "\n";
}

// Only Skipped is left out, so modules that were already up to date, failed or were interrupted
// all count.
size_t _fleet_matched(const std::vector<FleetModule>& modules) {
  size_t matched = 0;
  for (const FleetModule& module : modules)
    if (module.outcome != FleetOutcome::Skipped) ++matched;
  return matched;
}
