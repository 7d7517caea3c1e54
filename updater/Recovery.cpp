// Recovery through the boot ROM: the chip's fingerprint, which tells its ROM family, and the
// recovery of its firmware through that family's ROM.

#include "updater/Updater.h"

#include "app/Log.h"
#include "link/unix_time.h"
#include "server/UpdateServerRequest.h"
#include "updater/AttemptRecord.h"
#include "updater/BuildSignature.h"
#include "updater/OperationReport.h"
#include "updater/RomRecovery.h"
#include "updater/UpdaterInternal.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Checks a recovery image before anything on the chip changes: it must hold firmware, and
// every firmware block before the end marker must fit the chip (`rom`: an LPC chip's flash,
// at a copy boundary). A chip is erased only for an image that can be written whole.
bool _check_recovery_image(UpdaterDisplayInterface& display, const BirdFile& file,
                           const RomRecovery& rom) {
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  size_t images = 0;
  int number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    if (block.length < 4) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Recovery image %s: firmware block %d has no load address", file.path.c_str(),
                      number);
      return false;
    }
    const size_t size = _image_size(block);
    if (size == 4) break; // the end marker
    if (!rom.Fits(block.address, size)) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Recovery image %s: firmware block %d (%zu bytes at 0x%08X) does not fit "
                      "the flash",
                      file.path.c_str(), number, size, block.address);
      return false;
    }
    if (size > 0) ++images;
  }
  if (images == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery image %s holds no firmware",
                    file.path.c_str());
    return false;
  }
  return true;
}

// Reads the chip's fingerprint through the boot ROM on `serial_port`: an LPC ROM is tried
// first, then an i.MX one. The ROM that answered, or none.
std::unique_ptr<RomRecovery> _read_fingerprint(Updater& updater, Fingerprint& out,
                                               const UpdateRequest& request, bool reset_after,
                                               UpdateResult& result) {
  UpdaterDisplayInterface& display = updater.display;
  auto lpc = std::make_unique<RecoveryLpc>(display, request.serial_port, request.baud_rate);
  if (lpc->ReadFingerprint(out)) {
    result.rom_family = RomFamily::Lpc;
    return lpc;
  }
  if (lpc->opened() == aErrPermission) _show_port_access_denied(display, request.serial_port);
  result.rom_family = RomFamily::Imx;
  auto imx = std::make_unique<RecoveryImx>(updater, result, request.serial_port, request.baud_rate,
                                           request.serial, request.bird_file, reset_after);
  if (imx->ReadFingerprint(out)) return imx;
  // Neither family answered: the LPC attempt's step that gave up is what the user needs when
  // the port opened (the i.MX attempt says its own).
  if (!lpc->failure().empty())
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", lpc->failure().c_str());
  return nullptr;
}

} // namespace

UpdateResult Updater::Read_Fingerprint(Fingerprint& out, const UpdateRequest& request,
                                       bool reset_after) {
  UpdateResult result;
  OperationReport report(display, UpdaterOperation::Fingerprint, request.serial, &result.ended);
  report.Module(request.serial, request.serial_port);
  report.Stage(UpdaterStage::Connecting);
  result.ok = _read_fingerprint(*this, out, request, reset_after, result) != nullptr;
  report.End(result.ok ? UpdaterResultCode::Ok : UpdaterResultCode::Failed);
  return result;
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string serial_port, unsigned int serial,
                              std::string bird_file, unsigned int baud_rate, bool reset_after) {
  UpdateRequest request;
  request.serial_port = serial_port;
  request.serial = serial;
  request.bird_file = bird_file;
  request.baud_rate = baud_rate;
  last_result = Read_Fingerprint(out, request, reset_after);
  return last_result.ok;
}

bool Updater::Recover_Firmware(std::string serial_port, unsigned int build, unsigned int baud_rate,
                               unsigned int serial, std::string bird_file, bool override) {
  UpdateRequest request;
  request.serial_port = serial_port;
  request.build = build;
  request.baud_rate = baud_rate;
  request.serial = serial;
  request.bird_file = bird_file;
  request.override = override;
  last_result = Recover(request);
  return last_result.ok;
}

UpdateResult Updater::Recover(const UpdateRequest& request) {
  UpdateResult result;
  result.ok = recover(request, result);
  return result;
}

bool Updater::recover(const UpdateRequest& request, UpdateResult& result) {
  using Level = UpdaterDisplayInterface::Level;
  const std::string& serial_port = request.serial_port;
  const std::string& bird_file = request.bird_file;
  unsigned int serial = request.serial; // the server may name it
  const uint64_t started = aTime_GetMSTicks();
  result.signature = SignatureVerdict();
  result.interruption = Interruption{};
  OperationReport report(display, UpdaterOperation::Recovery, serial, &result.ended);
  report.Module(serial, serial_port.empty() ? "USB HID" : serial_port);
  if (StopRequested(stop)) {
    result.interruption = Interruption{true, LeftIn::BootRom, false};
    display.message(Level::LEVEL_ERROR, "Recovery not started: interrupted");
    report.End(UpdaterResultCode::Interrupted, InterruptionAdvice(result.interruption, serial));
    return false;
  }
  AttemptRecord record(report, display, store_dir, "recover", serial, history_message,
                       &result.history_missing);
  record.KeyIdFrom(&result.signature.key_id);
  record.row.transport = "RECOVER";
  record.row.place = serial_port.empty() ? "USB HID" : serial_port;
  // The fingerprint is read at the rate the recovery then uses: the boot ROM stays
  // synchronised to the rate of its first exchange.
  Fingerprint fp;
  report.Stage(UpdaterStage::Connecting);
  const std::unique_ptr<RomRecovery> rom = _read_fingerprint(*this, fp, request, false, result);
  if (!rom) {
    display.message(Level::LEVEL_ERROR, "Could not get Device Identifier");
    return false;
  }
  unsigned int use_build = 0;
  report.Stage(UpdaterStage::Retrieving);
  if (bird_file.empty()) {
    unsigned int server_build = 0;
    std::string limit;
    if (!UpdateServerRequest::GetRecoveryInfo(fp.words, &serial, &server_build, server_url.c_str(),
                                              &limit)) {
      _show_limit(display, limit);
      display.message(Level::LEVEL_ERROR,
                      "Failed to retrieve recovery information from Merovant server");
      return false;
    }
    use_build = request.build != 0 ? request.build : server_build;
  }

  // A file named with -f is checked before it is parsed; a stored one once it is there (it
  // may be downloaded first).
  BirdFile verified;
  if (!bird_file.empty() &&
      !RequireSignedBirdFile(display, store_dir, bird_file, verified, result.signature))
    return false;
  BirdFile file;
  try {
    file = load_bird("Recovering", bird_file, serial, use_build, true, result);
  } catch (const std::runtime_error&) {
    display.message(Level::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (bird_file.empty() &&
      !RequireSignedBirdFile(display, store_dir, file.path, verified, result.signature))
    return false;
  if (result.signature.valid()) file = std::move(verified);
  // A file that wants a serial number written into it is an update file, not a recovery image.
  if (file.needs_serial) {
    display.message(Level::LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }
  record.row.serial = serial;
  report.Module(serial);
  record.File(file.path);
  if (!_check_recovery_image(display, file, *rom)) return false;
  // Nothing was written yet: the chip is as it was (in its boot ROM).
  if (StopRequested(stop)) {
    result.interruption = Interruption{true, LeftIn::BootRom, false};
    display.message(Level::LEVEL_ERROR, "Recovery not started: interrupted");
    record.Finish(HistoryResult::Interrupted, InterruptionAdvice(result.interruption, serial));
    return false;
  }

  if (!rom->Prepare(file, fp)) return false;
  report.Stage(UpdaterStage::FirmwareTransfer);
  const bool installed = rom->Install(file, serial, stop, &report);
  if (!installed && StopRequested(stop)) {
    // Both recoveries stop only once the chip no longer runs a firmware of its own.
    result.interruption = Interruption{true, LeftIn::BootRom, true};
    const std::string advice = InterruptionAdvice(result.interruption, serial);
    display.message(Level::LEVEL_ERROR, "Recovery interrupted, %s", advice.c_str());
    record.Finish(HistoryResult::Interrupted, advice);
  }
  record.row.version_after = installed ? file.GetVersion() : std::string();
  record.row.build_after = installed ? file.GetBuild() : 0;
  record.Finish(installed ? HistoryResult::Updated : HistoryResult::Failed);
  display.message(Level::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return installed;
}
