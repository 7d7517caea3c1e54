// The step of a fleet update between reading a module and writing into it: which build the
// module gets, and whether it needs it at all. A module that already runs the build is left
// alone (unless a reinstall is asked for), so that a second run over the same modules changes
// nothing; a dry run ends every module's update here, with the plan.

#include "app/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"
#include "updater/BuildChoice.h"
#include "updater/Updater.h"
#include "updater/UpdaterFleet.h"

#include <memory>
#include <string>

bool UpdaterFleet::choose_build(size_t index, Updater& updater, unsigned& build) {
  uint32_t serial = 0;
  uint32_t running = 0; // the build the module runs; 0 when it was not read
  unsigned wanted = 0;
  {
    MutexLock lock(board_.mutex);
    const FleetModule& module = board_.modules[index];
    serial = module.device.spec.serial_num;
    if (module.read && module.device.error == 0) running = module.device.build;
    wanted = module.build; // the file's build, or the one the command line named
  }
  std::string failure;
  if (!request_.bird_file.empty() || wanted != 0) {
    // Named: nothing to choose.
  } else if (request_.download) {
    // The server's current build, asked for without downloading it: a module that runs it
    // needs no download either.
    std::string latest, firmware, limit;
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, updater.server_url.c_str(),
                                         &limit) ||
        _read_build_number(latest, wanted) != BuildText::Number || wanted == 0) {
      wanted = 0;
      failure = limit.empty() ? "no build information for it from the server" : limit;
    }
  } else {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(updater.display, updater.store_dir, "Update_Firmware");
    UpdaterStoreItem item;
    const bool known = store && store->FindDevice(serial, &item);
    if (store)
      wanted = _choose_update_build(updater.display, updater.server_url, known, item, serial, 0);
    if (wanted == 0) failure = "no build for it in the store";
  }
  Log::log(DEBUG_Updater, "Fleet: module %08X runs build %u, would get build %u\n", serial, running,
           wanted);

  MutexLock lock(board_.mutex);
  FleetModule& module = board_.modules[index];
  module.build = wanted;
  build = wanted;
  if (wanted == 0) {
    module.outcome = FleetOutcome::Failed;
    if (module.reason.empty()) module.reason = failure;
  } else if (running == wanted && !request_.reinstall) {
    module.outcome = FleetOutcome::Already;
    module.reason = "already runs build " + std::to_string(wanted);
  } else if (request_.dry_run) {
    module.outcome = FleetOutcome::Planned;
    module.reason.clear();
  } else {
    return true;
  }
  module.stage = FleetOutcomeText(module.outcome);
  board_.changed.notify_all();
  return false;
}
