// The two stages of the upgrade protocol that write into a module: the loader, sent to the
// running firmware and started with LOAD, and the firmware, sent to the loader and started
// with REBOOT.

#include "updater/UpdateTransfer.h"

#include "app/Log.h"
#include "device/Module.h"
#include "link/unix_time.h"
#include "store/BirdFile.h"
#include "updater/OperationReport.h"
#include "updater/StopToken.h"
#include "updater/UpdaterEntity.h"

#include <vector>

using Merovant::Tessarine::Module;

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                      const StopToken* stop, bool routed, bool* found_again,
                      OperationReport* report) {
  if (found_again) *found_again = false;
  if (report != nullptr) report->Stage(UpdaterStage::LoaderTransfer);
  UpdaterEntity entity;
  entity.init(&module, 0, true, routed);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int sent = 0;
  unsigned total = 0;
  for (const BirdBlock& block : blocks) {
    // Until LOAD the module runs its own firmware: a stop leaves it so.
    if (StopRequested(stop)) {
      err = aErrCancel;
      break;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "Transferring loader block %d of %d, %d bytes", sent + 1,
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    const uint64_t size = block.length >= 4 ? block.length - 4 : 0;
    if (report != nullptr)
      report->Step(static_cast<unsigned>(sent + 1), static_cast<unsigned>(blocks.size()), 0, size);
    uint16_t block_size = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, &block_size);
    if (err == aErrTimeout) {
      err = aErrNone; // sent anyway
    } else if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err,
               aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++sent;
    if (report != nullptr)
      report->Step(static_cast<unsigned>(sent), static_cast<unsigned>(blocks.size()), size, size);
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                  sent, static_cast<int>(total));
  display.display_progress(false);
  if (err == aErrNone && StopRequested(stop)) err = aErrCancel;
  if (err == aErrCancel) return err; // the loader is not started
  if (err != aErrNone) {
    // The loader is not started; the user learns why the update stopped here.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Loader transfer failed [%d, %s]", err,
                    aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Starting Load on Device");
  if (report != nullptr) report->Stage(UpdaterStage::LoaderRestart);
  err = entity.LoaderStart();
  if (found_again) *found_again = entity.FoundAgainAfterLoad();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater,
             "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error starting loader [%d, %s]", err,
                    aError_GetErrorText(err));
  }
  return err;
}

namespace {

// A link that dropped in the middle of a block (a TCP/IP connection cut once) comes back by
// itself; a further try of the block waits for it, within this bound, instead of meeting the
// link while it is still reconnecting.
constexpr unsigned sLINK_BACK_WAIT_MS = 10000;
constexpr unsigned sLINK_BACK_POLL_MS = 100;

// True once the module's link runs again (at once when it never stopped); false when it did
// not within `limit_ms`.
bool _await_link_running(Module& module, unsigned limit_ms, const StopToken* stop) {
  const uint64_t start = aTime_GetMSTicks();
  while (!module.isConnected()) {
    if (aTime_GetMSTicks() - start >= limit_ms) return false;
    if (StopWait(stop, sLINK_BACK_POLL_MS)) return false;
  }
  return true;
}

} // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                        bool routed, bool uei_bytes, const StopToken* stop,
                        OperationReport* report) {
  if (report != nullptr) report->Stage(UpdaterStage::FirmwareTransfer);
  UpdaterEntity entity;
  entity.init(&module, 0, true, routed);
  entity.report = report;
  if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  unsigned number = 0, total = 0, sent = 0;
  for (const BirdBlock& block : blocks) {
    // A stop ends the stage between two blocks: the block in flight is finished, no further
    // one is started, and the module stays in its loader.
    if (StopRequested(stop)) {
      err = aErrCancel;
      break;
    }
    ++number;
    bool done = false;
    for (int attempt = 1; attempt <= 5 && !done; ++attempt) {
      if (attempt > 1 && StopRequested(stop)) {
        err = aErrCancel;
        break;
      }
      display.message(UpdaterDisplayInterface::LEVEL_INFO,
                      "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 1) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "  Retry %d", attempt - 1);
        if (!_await_link_running(module, sLINK_BACK_WAIT_MS, stop))
          Log::log(DEBUG_Updater, "The link did not run again within %u ms.\n", sLINK_BACK_WAIT_MS);
      }
      if (report != nullptr)
        report->Step(number, static_cast<unsigned>(blocks.size()), 0,
                     block.length >= 4 ? block.length - 4 : 0);
      uint16_t block_size = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &block_size);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                 aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, block_size, display);
      if (err == aErrNone) {
        done = true;
      } else {
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err,
                 aError_GetErrorText(err));
      }
    }
    if (err == aErrCancel) break;
    if (!done) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                  static_cast<int>(sent), static_cast<int>(total));
  if (err == aErrCancel) return err;
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Firmware transfer failed [%d, %s]", err,
                    aError_GetErrorText(err));
    return err;
  }
  if (report != nullptr) report->Stage(UpdaterStage::Reboot);
  return entity.LoaderReboot(display);
}
