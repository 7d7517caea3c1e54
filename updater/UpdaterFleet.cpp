#include "updater/UpdaterFleet.h"

#include "app/Log.h"
#include "device/Module.h"
#include "link/Tessarine-C.h"
#include "link/aError.h"
#include "link/unix_time.h"
#include "store/BirdFile.h"
#include "updater/FindAgain.h"
#include "updater/FleetHistory.h"
#include "updater/ModuleIdentity.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

using Merovant::Tessarine::Module;

namespace {

// How long the fleet waits for updated modules to come back from their reboot, and the
// pause between two looks.
constexpr unsigned sREADBACK_LIMIT_MS = 30000;
constexpr unsigned sREADBACK_PAUSE_MS = 300;
// Share of the overall percentage that the loader stage takes; the firmware the rest.
constexpr double sLOADER_SHARE = 0.1;

std::string version_text(const DeviceInfo& device) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u", device.version_major, device.version_minor,
           device.version_patch);
  return text;
}

// The display one module's update reports to, from its worker thread: it puts every line
// on the fleet's board, moves the module's place on the board by the operations' progress
// events, hands every event on to the board's observers, and keeps the last result of each
// operation for the worker. The first error shown outside the operations (which keep their
// own) is kept too: why the module's update ended before any operation began.
class FleetDisplay : public UpdaterDisplayInterface {
public:
  FleetDisplay(UpdaterFleet::Board& board, size_t index) : board_(board), index_(index) {
    keep_first_error(&first_error_);
  }

  void display_progress(bool) override {}
  void update_spinner(bool, const char*) override {}
  void update_progress(double, const char*) override {}

  void info_message(const char* text) override { line(text, false); }
  void error_message(const char* text) override { line(text, true); }

  void event(const UpdaterEvent& event) override {
    if (event.kind == UpdaterEvent::Kind::Result) last_[event.result.operation] = event.result;
    MutexLock lock(board_.mutex);
    FleetModule& module = board_.modules[index_];
    if (event.kind == UpdaterEvent::Kind::Progress) FleetFollow(module, event.progress);
    UpdaterEvent told = event;
    // An operation that does not know its module yet still belongs to this one.
    if (told.progress.serial == 0) told.progress.serial = module.device.spec.serial_num;
    if (told.kind == UpdaterEvent::Kind::Result && told.result.serial == 0)
      told.result.serial = told.progress.serial;
    board_.events.push_back(std::move(told));
    board_.changed.notify_all();
  }

  // The result of the last `operation` this module's worker ran; null when it ran none.
  const UpdaterResult* Last(UpdaterOperation operation) const {
    const auto found = last_.find(operation);
    return found != last_.end() ? &found->second : nullptr;
  }
  const std::string& FirstError() const { return first_error_; }

private:
  void line(const char* text, bool error) {
    MutexLock lock(board_.mutex);
    board_.lines.push_back(FleetLine{index_, error, text});
    board_.changed.notify_all();
  }

  UpdaterFleet::Board& board_;
  const size_t index_;
  // Written and read by this module's worker only.
  std::map<UpdaterOperation, UpdaterResult> last_;
  std::string first_error_;
};

UpdaterResultCode CodeOf(FleetOutcome outcome) {
  switch (outcome) {
  case FleetOutcome::Updated:
    return UpdaterResultCode::Ok;
  case FleetOutcome::Skipped:
    return UpdaterResultCode::Skipped;
  case FleetOutcome::Already:
    return UpdaterResultCode::Already;
  case FleetOutcome::Planned:
    return UpdaterResultCode::Planned;
  case FleetOutcome::Interrupted:
    return UpdaterResultCode::Interrupted;
  case FleetOutcome::Pending:
  case FleetOutcome::Failed:
    break;
  }
  return UpdaterResultCode::Failed;
}

} // namespace

const char* FleetOutcomeText(FleetOutcome outcome) {
  switch (outcome) {
  case FleetOutcome::Updated:
    return "updated";
  case FleetOutcome::Failed:
    return "failed";
  case FleetOutcome::Skipped:
    return "skipped";
  case FleetOutcome::Already:
    return "already";
  case FleetOutcome::Planned:
    return "update";
  case FleetOutcome::Interrupted:
    return "interrupted";
  case FleetOutcome::Pending:
    break;
  }
  return "pending";
}

void FleetFollow(FleetModule& module, const UpdaterProgress& progress) {
  const bool retrieving = progress.operation == UpdaterOperation::Download ||
                          progress.operation == UpdaterOperation::FleetMember;
  switch (progress.stage) {
  case UpdaterStage::Retrieving:
    if (!retrieving) return;
    module.stage = "download";
    break;
  case UpdaterStage::LoaderTransfer:
    module.stage = "loader";
    break;
  case UpdaterStage::LoaderRestart:
    module.stage = "restart";
    module.fraction = sLOADER_SHARE;
    break;
  case UpdaterStage::FirmwareTransfer:
    module.stage = "firmware";
    if (progress.blocks != 0 && progress.block != 0) {
      const double within =
          progress.total != 0
              ? std::clamp(static_cast<double>(progress.bytes) / progress.total, 0.0, 1.0)
              : 0.0;
      const double done = (static_cast<double>(progress.block - 1) + within) / progress.blocks;
      module.fraction = sLOADER_SHARE + (1.0 - sLOADER_SHARE) * done;
    }
    break;
  case UpdaterStage::Reboot:
  case UpdaterStage::ReadBack:
    module.stage = "reboot";
    module.fraction = 1.0;
    break;
  case UpdaterStage::Starting:
  case UpdaterStage::Connecting:
  case UpdaterStage::Done:
    return;
  }
  module.reached = progress.stage;
}

FleetOutcome FleetJudgeReadBack(const FleetModule& module, const DeviceInfo& now,
                                std::string* reason) {
  if (module.build == 0) return FleetOutcome::Updated; // nothing known to compare with
  if (now.build == 0) {
    *reason = "its build could not be read after its reboot: build " +
              std::to_string(module.build) + " is not confirmed";
    return FleetOutcome::Failed;
  }
  if (now.build != module.build) {
    *reason =
        "runs build " + std::to_string(now.build) + " after its reboot, not the build installed";
    return FleetOutcome::Failed;
  }
  return FleetOutcome::Updated;
}

UpdaterFleet::UpdaterFleet(Updater& updater, FleetRequest request)
    : updater_(updater), request_(std::move(request)) {}

UpdaterFleet::~UpdaterFleet() {
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

bool UpdaterFleet::Discover() {
  UpdaterDisplayInterface& display = updater_.display;
  // A file is read once here, for its model, serial number and build; every worker reads
  // it again for its own module (each patches its module's serial number into its copy).
  BirdFile file;
  if (!request_.bird_file.empty()) {
    try {
      file = BirdFile(request_.bird_file.c_str());
    } catch (const std::runtime_error& e) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file %s: %s",
                      request_.bird_file.c_str(), e.what());
      return false;
    }
  }

  std::vector<DeviceInfo> devices;
  if (request_.router_serial != 0) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "Searching for Tessarine Network devices connected to %08X",
                    request_.router_serial);
    devices = updater_.Discover_TSNetwork_Devices(request_.router_serial, request_.transport);
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for Tessarine devices");
    // Only found here; each worker reads its own module, so that the reading overlaps.
    devices = updater_.Find_Devices(request_.transport);
  }

  MutexLock lock(board_.mutex);
  board_.modules.clear();
  std::vector<size_t> chosen;
  for (const DeviceInfo& device : devices) {
    if (request_.serial != 0 && device.spec.serial_num != request_.serial) continue;
    FleetModule module;
    module.device = device;
    module.build = request_.build;
    module.read = request_.router_serial != 0; // network discovery reads every module
    const uint32_t serial = device.spec.serial_num;
    char reason[256] = "";
    if (device.error != 0) {
      module.outcome = FleetOutcome::Failed;
      snprintf(reason, sizeof reason, "could not be read (error %d, %s)", device.error,
               aError_GetErrorText(static_cast<aErr>(device.error)));
    } else {
      if (module.read) module.version_before = version_text(device);
      if (serial == MODULE_UNSET_SERIAL || serial == 0) {
        // A loader answers for no module in particular: which module it belongs to is not
        // known, so nothing is written into it.
        module.outcome = FleetOutcome::Skipped;
        snprintf(reason, sizeof reason,
                 "runs a loader without its serial number; recover it with -t RECOVER");
      } else if (!request_.bird_file.empty()) {
        module.build = file.GetBuild();
        if (!file.ValidateModel(device.model_name.c_str())) {
          module.outcome = FleetOutcome::Skipped;
          snprintf(reason, sizeof reason, "the file is not for model %s",
                   device.model_name.c_str());
        } else if (!file.needs_serial && !file.ValidateSerialNumber(serial)) {
          module.outcome = FleetOutcome::Skipped;
          snprintf(reason, sizeof reason, "the file is for module %08X", file.GetSerialNumber());
        }
      }
    }
    module.reason = reason;
    if (module.outcome == FleetOutcome::Pending) {
      module.stage = "waiting";
      chosen.push_back(board_.modules.size());
    } else {
      module.stage = FleetOutcomeText(module.outcome);
      tell_result(module);
    }
    board_.modules.push_back(module);
  }

  // Behind a router every module shares the router's link: one group, one after another.
  groups_.clear();
  if (request_.router_serial != 0) {
    if (!chosen.empty()) groups_.push_back(chosen);
  } else {
    // One worker per place: discovery may list one module under several serial numbers (a
    // stale or lying answer); such entries go one after another, never two workers on one
    // module at once.
    std::map<std::string, size_t> group_at;
    for (size_t index : chosen) {
      const auto placed =
          group_at.emplace(PlaceKey(board_.modules[index].device.spec), groups_.size());
      if (placed.second)
        groups_.push_back({index});
      else
        groups_[placed.first->second].push_back(index);
    }
  }
  unsigned limit = request_.jobs != 0 ? request_.jobs : FLEET_DEFAULT_JOBS;
  jobs_ = static_cast<unsigned>(std::min<size_t>(limit, groups_.size()));
  return true;
}

void UpdaterFleet::Start() {
  {
    MutexLock lock(board_.mutex);
    next_group_ = 0;
    board_.running = jobs_;
  }
  for (unsigned i = 0; i < jobs_; ++i)
    workers_.emplace_back(&UpdaterFleet::work, this);
}

void UpdaterFleet::work() {
  for (;;) {
    size_t group = 0;
    {
      MutexLock lock(board_.mutex);
      if (next_group_ >= groups_.size()) break;
      group = next_group_++;
    }
    for (size_t index : groups_[group]) {
      if (StopRequested(request_.stop)) {
        not_started(index);
        continue;
      }
      update_one(index);
    }
  }
  MutexLock lock(board_.mutex);
  --board_.running;
  board_.changed.notify_all();
}

void UpdaterFleet::update_one(size_t index) {
  DeviceInfo device;
  unsigned build = 0;
  {
    MutexLock lock(board_.mutex);
    FleetModule& module = board_.modules[index];
    module.stage = "starting";
    device = module.device;
    build = module.build;
    tell_stage(module, UpdaterStage::Starting);
    board_.changed.notify_all();
  }
  const uint32_t serial = device.spec.serial_num;
  const uint64_t start = aTime_GetMSTicks();
  FleetDisplay display(board_, index);
  // An updater of its own per module: its operations report to this module's display.
  Updater updater(updater_.server_url.c_str(), updater_.store_dir.c_str(), display);
  updater.use_uei_bytes = updater_.use_uei_bytes;
  updater.stop = request_.stop;
  updater.history_message = updater_.history_message;
  bool history_missing = false, attempted = false;

  bool done = true;
  bool read = false;
  {
    MutexLock lock(board_.mutex);
    read = board_.modules[index].read;
  }
  if (!read) {
    updater.Read_Device(device);
    MutexLock lock(board_.mutex);
    FleetModule& module = board_.modules[index];
    module.device = device;
    module.read = true;
    if (device.serial_mismatch) {
      // Another module answers where discovery placed this one: nothing is written there
      // under this serial number.
      module.outcome = FleetOutcome::Skipped;
      module.stage = FleetOutcomeText(module.outcome);
      char reason[200];
      snprintf(reason, sizeof reason,
               "serial number mismatch: module %08X answers at %s, where discovery placed %08X",
               device.reported_serial, PlaceKey(device.spec).c_str(), serial);
      module.reason = reason;
      tell_result(module);
      board_.changed.notify_all();
      return;
    }
    if (device.error != 0) {
      char reason[160];
      snprintf(reason, sizeof reason, "could not be read (error %d, %s)", device.error,
               aError_GetErrorText(static_cast<aErr>(device.error)));
      module.reason = reason;
      done = false;
    } else {
      module.version_before = version_text(device);
    }
  }
  UpdateRequest asked;
  asked.serial = serial;
  asked.bird_file = request_.bird_file;
  asked.override = request_.override;
  asked.router_serial = request_.router_serial;
  // Found already: the update connects from its specifier, and a download knows the model.
  if (request_.router_serial == 0) asked.known_spec = &device.spec;
  // Behind a router the address is known from discovery: the router's network is not
  // scanned again for every module.
  if (request_.router_serial != 0)
    asked.module_address = static_cast<unsigned char>(device.address);
  if (done && !choose_build(index, updater, build)) {
    // A dry run writes nothing, the history included.
    if (!request_.dry_run) _record_already(board_, index, updater);
    MutexLock lock(board_.mutex);
    FleetModule& module = board_.modules[index];
    // Why no build was found, as the choice told it.
    if (module.outcome == FleetOutcome::Failed && !display.FirstError().empty())
      module.reason = display.FirstError();
    tell_result(module);
    board_.changed.notify_all();
    return;
  }
  // How the last operation on the module ended: its download, else its update.
  UpdateResult got;
  if (done && request_.bird_file.empty() && request_.download) {
    {
      MutexLock lock(board_.mutex);
      tell_stage(board_.modules[index], UpdaterStage::Retrieving);
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving firmware for %08X", serial);
    asked.build = build;
    got = updater.Download(asked);
    build = got.build;
    history_missing = got.history_missing;
    attempted = true;
    done = got.ok;
  }
  unsigned int loaded = 0;
  if (done) {
    asked.build = build;
    got = updater.Update(asked);
    done = got.ok;
    loaded = got.build;
    history_missing = history_missing || got.history_missing;
    attempted = true;
  }
  // How the module's way ended: the result of its download when that did not succeed (no
  // update followed), else of its update; none when it could not even be read.
  const UpdaterResult* download = display.Last(UpdaterOperation::Download);
  const UpdaterResult* ended = download != nullptr && download->code != UpdaterResultCode::Ok
                                   ? download
                                   : display.Last(UpdaterOperation::Update);
  const bool updated = ended != nullptr && ended->code == UpdaterResultCode::Ok;
  Log::log(DEBUG_Updater, "Fleet: module %08X %s\n", serial, updated ? "updated" : "failed");

  {
    MutexLock lock(board_.mutex);
    FleetModule& module = board_.modules[index];
    if (loaded != 0) module.build = loaded;
    if (attempted) module.history = history_missing ? "missing" : "recorded";
    module.outcome = updated ? FleetOutcome::Updated : FleetOutcome::Failed;
    if (ended != nullptr && ended->code == UpdaterResultCode::Interrupted) {
      // Stopped on request (its download or its update): it says what it was left in.
      module.outcome = FleetOutcome::Interrupted;
      module.interruption = got.interruption;
      module.stage = FleetOutcomeText(module.outcome);
      module.reason = InterruptionAdvice(module.interruption, serial);
    } else if (updated) {
      module.reason.clear(); // an error on the way that did not stop it
      module.fraction = 1.0;
      module.stage = "reboot";
    } else {
      module.stage = FleetOutcomeText(module.outcome);
      if (ended != nullptr && !ended->detail.empty())
        module.reason = ended->detail;
      else if (module.reason.empty())
        module.reason = display.FirstError();
      if (module.reason.empty()) module.reason = "update failed";
    }
    board_.changed.notify_all();
  }
  // Behind a router the router's link is shared: the modules are seen again at the end.
  if (updated && request_.router_serial == 0) see_again(index, updater);
  MutexLock lock(board_.mutex);
  FleetModule& module = board_.modules[index];
  module.seconds = static_cast<double>(aTime_GetMSTicks() - start) / 1000.0;
  // Behind a router an updated module's way ends with the read-back of them all (ReadBack).
  if (!updated || request_.router_serial == 0) tell_result(module);
  board_.changed.notify_all();
}

void UpdaterFleet::not_started(size_t index) {
  MutexLock lock(board_.mutex);
  FleetModule& module = board_.modules[index];
  module.outcome = FleetOutcome::Interrupted;
  module.interruption = Interruption{true, LeftIn::Firmware, false};
  module.stage = FleetOutcomeText(module.outcome);
  module.reason = InterruptionAdvice(module.interruption, module.device.spec.serial_num);
  tell_result(module);
  board_.changed.notify_all();
}

void UpdaterFleet::judge_after(FleetModule& module, const DeviceInfo& now) {
  module.back = true;
  module.version_after = version_text(now);
  // Back, but not known to run the build it was given: the update did not take.
  std::string reason;
  module.outcome = FleetJudgeReadBack(module, now, &reason);
  if (module.outcome == FleetOutcome::Failed) module.reason = reason;
  module.stage = FleetOutcomeText(module.outcome);
}

void UpdaterFleet::judge_not_back(FleetModule& module) {
  module.back = true;
  module.outcome = FleetOutcome::Failed;
  module.stage = FleetOutcomeText(module.outcome);
  char reason[128];
  snprintf(reason, sizeof reason, "did not come back after its reboot (%u sec)",
           sREADBACK_LIMIT_MS / 1000);
  module.reason = reason;
}

void UpdaterFleet::see_again(size_t index, Updater& /*updater*/) {
  DeviceInfo device;
  {
    MutexLock lock(board_.mutex);
    device = board_.modules[index].device;
    tell_stage(board_.modules[index], UpdaterStage::ReadBack);
  }
  // The module comes back where it was (the same USB port, the same address and port) with
  // its own serial number: it is found there again, and read there once it answers.
  const ModuleIdentity identity = ModuleIdentity::FromSpec(device.spec);
  Module module(0, 0);
  Merovant::Tessarine::aOrbitConfig direct;
  direct.networkEnabled = false;
  direct.fallbackEnabled = false;
  direct.loopbackOnly = true;
  module.setConfig(direct);
  DeviceInfo now = device;
  FindPolicy policy;
  policy.attempts = static_cast<int>(sREADBACK_LIMIT_MS / sREADBACK_PAUSE_MS);
  policy.pause_ms = sREADBACK_PAUSE_MS;
  policy.place_required = identity.type == LINKTYPE_TCPIP || identity.bus != 0;
  // Every other attempt starts with a fresh USB context, which sees the devices plugged in
  // since (the old one stays with whoever still holds it).
  policy.refresh_every = 2;
  policy.stop = request_.stop;
  // The module found is read over the link that found it, as discovery reads modules.
  policy.accept = [&](Module& found, std::string* why) {
    now = device;
    now.error = static_cast<int>(_read_connected_device(found, now));
    if (now.error == 0) return true;
    *why = std::string("it could not be read: ") +
           aError_GetErrorText(static_cast<aErr>(now.error));
    return false;
  };
  const aErr err = identity.FindAgain(module, policy);
  module.disconnect();
  MutexLock lock(board_.mutex);
  FleetModule& entry = board_.modules[index];
  if (err == aErrNone) {
    judge_after(entry, now);
  } else if (err == aErrCancel) {
    // Updated and told to reboot; whether it runs the build is not looked at any more.
    entry.back = true;
    entry.stage = FleetOutcomeText(entry.outcome);
    entry.reason = "not seen again after its reboot: interrupted";
  } else {
    judge_not_back(entry);
  }
  board_.changed.notify_all();
}

bool UpdaterFleet::Poll(unsigned int wait_ms, std::vector<FleetModule>& modules,
                        std::vector<FleetLine>& lines, std::vector<UpdaterEvent>* events) {
  MutexLock lock(board_.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (board_.running != 0 && board_.lines.empty())
    if (lock.waitUntil(board_.changed, deadline) == std::cv_status::timeout) break;
  modules = board_.modules;
  lines.clear();
  lines.swap(board_.lines);
  if (events != nullptr) {
    events->clear();
    events->swap(board_.events);
  } else {
    board_.events.clear();
  }
  return board_.running != 0;
}

void UpdaterFleet::tell_stage(FleetModule& module, UpdaterStage stage) {
  UpdaterEvent event;
  event.progress.operation = UpdaterOperation::FleetMember;
  event.progress.stage = stage;
  event.progress.serial = module.device.spec.serial_num;
  event.progress.place = PlaceKey(module.device.spec);
  FleetFollow(module, event.progress);
  board_.events.push_back(std::move(event));
}

void UpdaterFleet::tell_result(FleetModule& module) {
  UpdaterEvent event;
  event.kind = UpdaterEvent::Kind::Result;
  event.progress.operation = UpdaterOperation::FleetMember;
  event.progress.serial = module.device.spec.serial_num;
  event.progress.place = PlaceKey(module.device.spec);
  UpdaterResult& result = event.result;
  result.operation = UpdaterOperation::FleetMember;
  result.code = CodeOf(module.outcome);
  result.stage = result.code == UpdaterResultCode::Ok ? UpdaterStage::Done : module.reached;
  event.progress.stage = result.stage;
  result.serial = event.progress.serial;
  result.detail = module.reason;
  result.version_before = module.version_before;
  result.version_after = module.version_after;
  if (module.read && module.device.error == 0) result.build_before = module.device.build;
  if (module.outcome == FleetOutcome::Updated) result.build_after = module.build;
  board_.events.push_back(std::move(event));
}

void UpdaterFleet::ReadBack() {
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  std::vector<uint32_t> waiting;
  {
    MutexLock lock(board_.mutex);
    for (FleetModule& module : board_.modules)
      if (module.outcome == FleetOutcome::Updated && !module.back) {
        waiting.push_back(module.device.spec.serial_num);
        tell_stage(module, UpdaterStage::ReadBack);
      }
  }
  // Behind a router the modules have no link of their own: each look is a search of the
  // router's network, which ends once every module waited for was seen there.
  FindPolicy policy;
  policy.attempts = static_cast<int>(sREADBACK_LIMIT_MS / sREADBACK_PAUSE_MS);
  policy.pause_ms = sREADBACK_PAUSE_MS;
  policy.stop = request_.stop;
  policy.look = [&](std::string*) {
    if (request_.router_serial == 0 && request_.transport == LINKTYPE_USB) Tessarine_libusb_exit();
    std::vector<DeviceInfo> devices =
        request_.router_serial != 0
            ? updater_.Discover_TSNetwork_Devices(request_.router_serial, request_.transport)
            : updater_.Discover_Devices(request_.transport);
    MutexLock lock(board_.mutex);
    for (FleetModule& module : board_.modules) {
      auto wanted = std::find(waiting.begin(), waiting.end(), module.device.spec.serial_num);
      if (wanted == waiting.end()) continue;
      for (const DeviceInfo& device : devices)
        if (device.spec.serial_num == *wanted && device.error == 0) {
          judge_after(module, device);
          tell_result(module);
          waiting.erase(wanted);
          break;
        }
    }
    return waiting.empty() ? aErrNone : aErrNotFound;
  };
  ModuleIdentity router;
  router.serial = request_.router_serial;
  Module unused(0, 0);
  if (!waiting.empty() && router.FindAgain(unused, policy) == aErrCancel) {
    // Interrupted: the modules not seen yet are left as updated, unconfirmed.
    MutexLock lock(board_.mutex);
    for (FleetModule& module : board_.modules)
      if (std::find(waiting.begin(), waiting.end(), module.device.spec.serial_num) !=
          waiting.end()) {
        module.back = true;
        module.reason = "not seen again after its reboot: interrupted";
        tell_result(module);
      }
    return;
  }
  // A module that did not come back from its reboot is not known to run the new firmware.
  MutexLock lock(board_.mutex);
  for (FleetModule& module : board_.modules)
    if (std::find(waiting.begin(), waiting.end(), module.device.spec.serial_num) != waiting.end()) {
      judge_not_back(module);
      tell_result(module);
    }
}

std::vector<FleetModule> UpdaterFleet::Modules() const {
  MutexLock lock(board_.mutex);
  return board_.modules;
}

bool UpdaterFleet::Succeeded() const {
  MutexLock lock(board_.mutex);
  for (const FleetModule& module : board_.modules)
    if (module.outcome == FleetOutcome::Failed || module.outcome == FleetOutcome::Pending ||
        module.outcome == FleetOutcome::Interrupted)
      return false;
  return true;
}
