// The update of a running module, step by step: the build and its file, the connection,
// the proof that the module reached is the one meant, the loader and firmware stages, and
// the record of the update in the store.

#include "updater/Updater.h"

#include "app/Log.h"
#include "device/Module.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/aDefs.h"
#include "link/unix_time.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"
#include "updater/AttemptRecord.h"
#include "updater/BuildChoice.h"
#include "updater/BuildSignature.h"
#include "updater/ModuleIdentity.h"
#include "updater/OperationReport.h"
#include "updater/UpdateReconnect.h"
#include "updater/UpdateTransfer.h"
#include "updater/UpdaterInternal.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

// Only a file with loader and firmware blocks, each holding at least its load address, can
// be installed: anything else would report an update that never reached the module.
bool _installable(UpdaterDisplayInterface& display, const BirdFile& file) {
  const std::vector<BirdBlock> loader = file.FindBlocks(BirdFile::BLOCK_LOADER);
  const std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  if (loader.empty() || firmware.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Bird file has no %s blocks; nothing to install",
                    loader.empty() ? "loader" : "firmware");
    return false;
  }
  for (const std::vector<BirdBlock>* blocks : {&loader, &firmware})
    for (const BirdBlock& block : *blocks)
      if (block.length < 4 || block.data == nullptr) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Bird file has a %s block of %u bytes, too short for its load address",
                        blocks == &loader ? "loader" : "firmware", block.length);
        return false;
      }
  return true;
}

// The check before the loader stage: the module reached reports `serial` over its link. On
// a refusal the message says where it was reached and what answered; nothing was written.
bool _reports_serial_asked(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                           unsigned int router_serial, const ModuleIdentity& identity) {
  std::string why;
  if (ReportsSerial(module, serial, &why)) return true;
  char where[64];
  if (router_serial != 0)
    std::snprintf(where, sizeof where, "behind router %08X", router_serial);
  else
    std::snprintf(where, sizeof where, "at %s", identity.Place().c_str());
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "The module reached as %08X %s is not it: %s; nothing was written into it",
                  serial, where, why.c_str());
  return false;
}

// What the history keeps of the module an update reached, read before anything is written:
// its model, where it is, and the firmware it runs.
void _record_module(AttemptRecord& record, Module& module, const ModuleIdentity& identity) {
  SystemClass system;
  system.init(&module, 0);
  uint8_t model = 0;
  if (system.getModel(&model) == aErrNone) {
    const char* name = aDefs_GetModelName(model);
    record.row.model = name != nullptr ? name : std::to_string(model);
  }
  if (identity.type != LINKTYPE_NONE) {
    record.row.transport = _transport_name(identity.type);
    record.row.place = identity.Place();
  } else {
    record.row.transport = "router";
    record.row.place = "module address " + std::to_string(module.getModuleAddress());
  }
  DeviceInfo before;
  if (_get_version(module, before) == aErrNone)
    record.row.version_before = std::to_string(before.version_major) + "." +
                                std::to_string(before.version_minor) + "." +
                                std::to_string(before.version_patch);
  record.row.build_before = _get_build_number(module);
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module,
                        unsigned int serial) {
  if (file.block_count == 0) return false;
  if (!file.needs_serial && !file.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t module_serial = 0;
  aErr err = system.getSerialNumber(&module_serial);
  if (err != aErrNone) module_serial = 0;
  if (module_serial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (!file.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Connected device model and Bird file model do not match [%s] (%d)", name, err);
    return false;
  }
  return true;
}

// The file an update installs: the signed one once a key is trusted (checked before it is
// parsed), with the module's serial number put in when the file has a place for it, and
// holding something that can be installed. False, the reason shown, when there is none.
bool _load_update_file(Updater& updater, AttemptRecord& record, const std::string& bird_file,
                       unsigned int serial, unsigned int build, bool override, BirdFile& file,
                       UpdateResult& result) {
  UpdaterDisplayInterface& display = updater.display;
  // Once a key is trusted only a file one of them signed is used, whatever the options; the
  // signature is checked before the file is parsed, and the bytes checked are the ones used.
  BirdFile verified;
  if (!RequireSignedBirdFile(display, updater.store_dir,
                             _bird_path(updater.store_dir, bird_file, serial, build), verified,
                             result.signature)) {
    record.File(_bird_path(updater.store_dir, bird_file, serial, build));
    record.Finish(HistoryResult::Refused);
    return false;
  }
  try {
    file = updater.load_bird("Updating", bird_file, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (result.signature.valid()) file = std::move(verified);
  result.build = bird_file.empty() ? build : file.GetBuild();
  record.File(file.path);
  if (file.needs_serial) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Unable to put serial number %08X into the firmware", serial);
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  // Checked whatever the override: it skips the checks against the module, not these.
  if (!_installable(display, file)) return false;
  // The override skips only the model checks: a file made for another module (carrying that
  // module's serial number, with no place for this one's) is never installed. Without the
  // override the file checks below refuse it.
  if (override && !file.needs_serial && !file.ValidateSerialNumber(serial)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The file is for module %08X, not %08X; nothing was written",
                    file.GetSerialNumber(), serial);
    return false;
  }
  return true;
}

// Connects `module` to the module with `serial` on USB, else on TCP/IP: a module on USB that
// may not be opened could still be this one, so it is looked for on TCP/IP too, and named as
// the reason when it is not there either. A failure is shown as the `what` ("module", "link
// module") that could not be reached. `reached`, when given, is the transport tried last.
aErr _connect_usb_then_tcp(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                           const char* what, linkType* reached) {
  aErr err = module.connect(LINKTYPE_USB, serial);
  if (reached != nullptr) *reached = LINKTYPE_USB;
  const aErr usb = err;
  if (err == aErrNotFound || err == aErrPermission) {
    err = module.connect(LINKTYPE_TCPIP, serial);
    if (reached != nullptr) *reached = LINKTYPE_TCPIP;
  }
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to connect to %s [%08X]", what,
                    serial);
    if (usb == aErrPermission) _show_usb_access_denied(display);
  }
  return err;
}

// Connects `module` to the module to update: from the caller's specifier when it names this
// module, directly (USB, then TCP/IP), or through its router (at the module address, looked
// up on the router's network when 0). `reached` is the direct transport, LINKTYPE_NONE behind a
// router. False when the update ends here (the reason shown); else `err` is the result.
bool _connect_for_update(Updater& updater, Module& module, const UpdateRequest& request, aErr& err,
                         linkType& reached) {
  UpdaterDisplayInterface& display = updater.display;
  const unsigned int serial = request.serial;
  const unsigned char module_address = request.module_address;
  const unsigned int router_serial = request.router_serial;
  const linkSpec* known_spec = request.known_spec;
  if (router_serial == 0 && known_spec != nullptr && known_spec->serial_num == serial) {
    // Found by the caller already: no second search (searches over TCP/IP from several
    // threads of one process take turns, a few seconds each).
    err = module.connectFromSpec(*known_spec);
    reached = known_spec->type;
    if (err != aErrNone)
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to connect to module [%08X]",
                      serial);
    return true;
  }
  if (router_serial == 0) {
    err = _connect_usb_then_tcp(display, module, serial, "module", &reached);
    return true;
  }
  if (module_address == 0) {
    std::vector<DeviceInfo> devices = updater.Discover_TSNetwork_Devices(router_serial, 0);
    if (devices.empty()) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unable to find modules on Network");
      return false;
    }
    unsigned address = 0;
    for (const DeviceInfo& device : devices)
      if (device.spec.serial_num == serial) address = device.address;
    if (address == 0) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Module address required for indirect firmware update, could not find "
                      "serial number [0x%08X] on network",
                      serial);
      return false;
    }
    module.setModuleAddress(static_cast<uint8_t>(address));
  }
  Module router(0, 0);
  err = _disableOrbit(router, display);
  if (err != aErrNone) return true;
  err = _connect_usb_then_tcp(display, router, router_serial, "link module", nullptr);
  if (err != aErrNone) return false;
  err = module.connectThroughLinkModule(&router);
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to connect to module [%08X]",
                    serial);
  return true;
}

// Before anything is written into the connected module: where it was reached is kept (to
// prove that the module found again after its loader started is this one), the file is
// checked against it unless overridden, and it must report the serial number asked for.
// False, the reason shown and the attempt recorded as refused, when it is not proven.
bool _prove_module(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                   unsigned int router_serial, linkType reached, bool override, BirdFile& file,
                   AttemptRecord& record, ModuleIdentity& identity) {
  if (reached != LINKTYPE_NONE && !ModuleIdentity::Capture(module, serial, &identity)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Cannot tell where module %08X is attached, so it could not be found again "
                    "safely after its loader starts; nothing was written",
                    serial);
    record.Finish(HistoryResult::Refused);
    return false;
  }
  if (!override && !_validate_birdfile(display, file, module, serial)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Birdfile failed validation");
    record.Finish(HistoryResult::Refused);
    return false;
  }
  // Whatever the options (the override skips only the checks of the file against the
  // module), nothing is written into a module that has not reported, over its own link, the
  // serial number asked for: a stale or lying discovery answer may lead to another module.
  if (!_reports_serial_asked(display, module, serial, router_serial, identity)) {
    record.Finish(HistoryResult::Refused);
    return false;
  }
  return true;
}

// After its loader started, the module is found again: directly where it was reached, or
// through its router (`found_again`: the loader stage found it already). aErrCancel when a
// stop ended the wait.
aErr _await_loader(UpdaterDisplayInterface& display, Module& module, const ModuleIdentity& identity,
                   unsigned int serial, unsigned int router_serial, const StopToken* stop,
                   bool found_again) {
  aErr not_back = aErrNone;
  if (router_serial == 0 &&
      !_find_module_again(display, module, identity, stop, &not_back, found_again))
    return not_back;
  if (router_serial != 0 &&
      !_await_routed_module(display, module, serial, router_serial, stop, &not_back))
    return not_back;
  return aErrNone;
}

// Records a finished update in the module's own store entry (made now when it had none).
void _remember_transfer(UpdaterDisplayInterface& display, UpdaterStore& store, bool known,
                        UpdaterStoreItem& item, unsigned int serial, const std::string& bird_file) {
  if (!known) {
    try {
      item = store.AddDevice(serial);
    } catch (const std::runtime_error&) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Could not create the store entry of %08X to record the update", serial);
    }
  }
  if (item.IsValid()) {
    if (!item.ChangeSettings(
            {{"LATEST_TRANSFER", bird_file}, {"LAST_TRANSFER_DATE", KeyValueStore::TimeText()}}))
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to save settings %s",
                      item.settings.FilePath().c_str());
  }
}

} // namespace

bool Updater::Update_Firmware(unsigned int serial, unsigned int build, std::string bird_file,
                              unsigned char module_address, unsigned int router_serial,
                              bool override) {
  UpdateRequest request;
  request.serial = serial;
  request.build = build;
  request.bird_file = bird_file;
  request.module_address = module_address;
  request.router_serial = router_serial;
  request.override = override;
  last_result = Update(request);
  return last_result.ok;
}

UpdateResult Updater::Update(const UpdateRequest& request) {
  UpdateResult result;
  result.ok = update(request, result);
  return result;
}

bool Updater::update(const UpdateRequest& request, UpdateResult& result) {
  const unsigned int serial = request.serial;
  const unsigned int router_serial = request.router_serial;
  const bool override = request.override;
  unsigned int build = request.build;
  std::string bird_file = request.bird_file;
  result.signature = SignatureVerdict();
  OperationReport report(display, UpdaterOperation::Update, serial, &result.ended);
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Update command must specify the specific device");
    return false;
  }
  AttemptRecord record(report, display, store_dir, "update", serial, history_message,
                       &result.history_missing);
  record.KeyIdFrom(&result.signature.key_id);
  record.row.router = router_serial;
  // Stopped on request: says what the module was left in and what to run next.
  result.interruption = Interruption{};
  auto interrupted = [this, serial, &record, &result](LeftIn left_in, bool started) {
    result.interruption = Interruption{true, left_in, started};
    const std::string advice = InterruptionAdvice(result.interruption, serial);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Update of %08X interrupted, %s", serial,
                    advice.c_str());
    record.Finish(HistoryResult::Interrupted, advice);
    return false;
  };
  if (StopRequested(stop)) return interrupted(LeftIn::Firmware, false);
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_dir, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serial, &item);
  const uint64_t start = aTime_GetMSTicks();

  if (bird_file.empty()) {
    report.Stage(UpdaterStage::Retrieving);
    build = _choose_update_build(display, server_url, known, item, serial, build);
    if (build == 0) return false;
  }
  BirdFile file;
  if (!_load_update_file(*this, record, bird_file, serial, build, override, file, result))
    return false;

  report.Stage(UpdaterStage::Connecting);
  Module module(request.module_address, 0);
  aErr err = _disableOrbit(module, display);
  linkType reached = LINKTYPE_NONE;
  if (err == aErrNone && !_connect_for_update(*this, module, request, err, reached)) return false;
  ModuleIdentity identity;
  if (err == aErrNone && !_prove_module(display, module, serial, router_serial, reached, override,
                                        file, record, identity))
    return false;
  if (err == aErrNone) {
    _record_module(record, module, identity);
    report.Module(serial, record.row.place);
  }
  // Nothing has been written into the module before its loader stage.
  if (err == aErrNone && StopRequested(stop)) return interrupted(LeftIn::Firmware, true);
  bool found_again = false;
  if (err == aErrNone)
    err = _transfer_loader(display, module, file, stop, router_serial != 0, &found_again, &report);
  if (err == aErrCancel) return interrupted(LeftIn::Firmware, true);
  if (err == aErrNone)
    err = _await_loader(display, module, identity, serial, router_serial, stop, found_again);
  if (err == aErrNone)
    err =
        _transfer_firmware(display, module, file, router_serial != 0, use_uei_bytes, stop, &report);
  if (err == aErrCancel) return interrupted(LeftIn::Loader, true);
  if (err == aErrNone && router_serial != 0) report.Stage(UpdaterStage::ReadBack);
  if (err == aErrNone && router_serial != 0 &&
      !_await_routed_module_back(display, module, serial, router_serial, file.GetVersion()))
    err = aErrNotFound;
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  if (bird_file.empty()) bird_file = std::to_string(build) + ".bird";
  _remember_transfer(display, *store, known, item, serial, bird_file);
  record.row.version_after = file.GetVersion();
  record.row.build_after = result.build;
  record.Finish(HistoryResult::Updated);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return true;
}
