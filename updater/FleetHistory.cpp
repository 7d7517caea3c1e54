/*
 * Writes the history row for a fleet module left alone because it already runs its build. The
 * board entry is copied under the board's mutex, the row is recorded with no lock held, and the
 * lock is taken again only to set the module's history field and wake whoever waits on the board.
 */
#include "updater/FleetHistory.h"

#include "link/aLinkTypeName.h"
#include "updater/AttemptRecord.h"
#include "updater/Updater.h"

void _record_already(UpdaterFleet::Board& board, size_t index, Updater& updater) {
  FleetModule module;
  {
    MutexLock lock(board.mutex);
    // A copy, so the history write below does not hold the board's lock.
    module = board.modules[index];
  }
  if (module.outcome != FleetOutcome::Already) return;
  bool missing = false;
  {
    const DeviceInfo& device = module.device;
    OperationReport report(updater.display, UpdaterOperation::Update, device.spec.serial_num);
    AttemptRecord record(report, updater.display, updater.store_dir, "update",
                         device.spec.serial_num, updater.history_message, &missing);
    record.row.model = device.model_name;
    const char* transport = aLinkType_Name(device.spec.type);
    record.row.transport = transport != nullptr ? transport : "";
    // Before and after are the same here: nothing was written into the module.
    record.row.version_before = record.row.version_after = module.version_before;
    record.row.build_before = record.row.build_after = module.build;
    record.Finish(HistoryResult::Already, module.reason);
  }
  MutexLock lock(board.mutex);
  board.modules[index].history = missing ? "missing" : "recorded";
  board.changed.notify_all();
}
