// Recovery of a chip with an i.MX boot ROM: the serial download protocol (USB HID or a UART)
// loads a recovery loader, which gives the chip's identifier and installs the firmware with
// the upgrade protocol's firmware stage.

#include "updater/RomRecovery.h"
#include "updater/RecoveryImxInternal.h"

#include "app/Log.h"
#include "bootrom/HID_SDPLoader.h"
#include "bootrom/SDPLoader.h"
#include "bootrom/Serial_SDPLoader_unix.h"
#include "device/Module.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/Tessarine-C.h"
#include "link/unix_time.h"
#include "store/UpdaterStore.h"
#include "updater/BuildSignature.h"
#include "updater/FindAgain.h"
#include "updater/ModuleIdentity.h"
#include "updater/OperationReport.h"
#include "updater/UpdateTransfer.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

namespace {

// The i.MX boot ROM's HID device, and where its recovery loader starts unless the image says.
constexpr unsigned short kImxRomVendor = 0x1FC9;
constexpr unsigned short kImxRomProduct = 0x0130;
constexpr unsigned int kLoaderStart = 0x20000400;

} // namespace

// Loads the recovery loader's blocks into an i.MX chip through its boot ROM (USB HID for the
// port "USB", else the UART named, at `baud_rate`) and starts it. Every step that gives up
// is shown with its cause.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, std::string port,
                               unsigned int baud_rate) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  std::unique_ptr<SDPLoader_Interface> transport;
  if (port == "USB")
    transport = std::make_unique<HID_SDPLoader>(kImxRomVendor, kImxRomProduct);
  else
    transport = std::make_unique<Serial_SDPLoader>(port.c_str(), baud_rate);
  if (!loader.setLoader(transport.get())) return aErrNotReady;
  transport.release(); // the loader owns it now
  const int ready = loader.init();
  // A refused UART was told about when the LPC attempt could not open the same port.
  if (ready == SDPLoader::SDP_ACCESS_DENIED && port == "USB")
    _show_usb_access_denied(display, "the i.MX boot ROM on USB");
  if (ready != SDPLoader::SDP_OK) return aErrNotReady;

  int number = 0;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
    const size_t size = _image_size(block);
    std::vector<unsigned char> image;
    if (size > 0) image.assign(block.data + 4, block.data + 4 + size);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %u\n", number, size,
             block.address);
    const int written = loader.writeLoader(std::move(image), block.address);
    if (written == SDPLoader::SDP_SECURED) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "The i.MX chip on %s cannot run the recovery loader: %s", port.c_str(),
                      loader.lastError().c_str());
      return aErrPermission;
    }
    if (written != SDPLoader::SDP_OK) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "The i.MX boot ROM on %s did not take the recovery loader (block %d at "
                      "0x%08X): %s",
                      port.c_str(), number, block.address, loader.lastError().c_str());
      return aErrConnection;
    }
    ++number;
  }
  unsigned start = kLoaderStart;
  const std::vector<BirdBlock> starts = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts.front().length >= 4) start = BirdFile::GetInt(starts.front().data);
  if (loader.startLoader(start) != SDPLoader::SDP_OK) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The i.MX boot ROM on %s did not start the recovery loader: %s", port.c_str(),
                    loader.lastError().c_str());
    return aErrConnection;
  }
  return aErrNone;
}

namespace {

constexpr int kLoaderSearchAttempts = 15;
constexpr unsigned kLoaderSearchPauseMs = 1000;
// The recovery loader's system entity: option 39 holds the chip's identifier, subindex 0 to 3.
constexpr uint8_t kOptionIdentifier = 39;

// Finds the recovery loader on USB and connects `module` to it: the loader reports the unset
// serial number until it is programmed, or the module's own `serial` when that is known.
// One module showing `serial` is the one; otherwise exactly one showing the unset serial
// number is. Several of them cannot be told apart: nothing is connected and the search ends
// with aErrDuplicate rather than guess (firmware sent to the wrong one would overwrite
// another module). aErrNotFound when none appeared within the bounded search.
aErr _connect_recovery_loader(Module& module, unsigned int serial) {
  ModuleIdentity loader;
  loader.type = LINKTYPE_USB;
  loader.serial = serial != 0 && serial != MODULE_UNSET_SERIAL ? serial : MODULE_UNSET_SERIAL;
  FindPolicy policy;
  policy.attempts = kLoaderSearchAttempts;
  policy.pause_ms = kLoaderSearchPauseMs;
  policy.unset_serial = true;
  policy.place_required = false;
  // Fresh from the boot ROM, the loader is known by its USB serial string alone.
  policy.ask_serial = false;
  policy.refresh_every = 3;
  policy.refresh_log = FIND_REFRESH_LOG;
  return loader.FindAgain(module, policy);
}

// The error shown when several loaders show the same serial number.
void _show_loaders_ambiguous(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Several recovery loaders on USB show the same serial number; which one is "
                  "the module cannot be told, so none is used. Leave only the module to recover "
                  "plugged in.");
}

// Reads the chip's identifier from the recovery loader, which it first loads into the chip
// through the i.MX boot ROM on `port`. `reset_after` restarts the loader after the read.
// `download_latest` downloads the latest build of a module into the store (0 when it did
// not); the signature check of the loader goes into `signature`.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, const std::string& store_dir,
                          const std::function<unsigned int(unsigned int)>& download_latest,
                          SignatureVerdict& signature, std::string port, unsigned int serial,
                          std::string bird_file, Fingerprint& out, bool reset_after,
                          unsigned int baud_rate) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, store_dir, "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = MODULE_UNSET_SERIAL;
  UpdaterStoreItem device;
  bool known = store->FindDevice(serial, &device);

  BirdFile file;
  try {
    if (!bird_file.empty()) {
      if (serial == MODULE_UNSET_SERIAL) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Add serial number or remove the bird filename to use a default "
                        "recovery image.");
        return false;
      }
      file = BirdFile(bird_file.c_str());
    } else {
      std::string name;
      if (known) {
        name = device.settings.GetString("LATEST_DOWNLOAD", "");
      } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const unsigned build = download_latest(serial);
        if (build != 0) {
          name = std::to_string(build) + ".bird";
          known = store->FindDevice(serial, &device);
        }
        display.mute_messages(false);
      }
      if (!known) {
        Log::log(DEBUG_APP, "No recovery loader for %08X in the store.\n", serial);
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "No recovery loader found for device %08X", serial);
        return false;
      }
      file = device.ReadBirdFile(name.c_str());
    }
  } catch (const std::runtime_error& e) {
    display.mute_messages(false);
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  // The loader runs in the chip: it is signed like any firmware once a key is trusted.
  {
    BirdFile verified;
    if (!RequireSignedBirdFile(display, store_dir, file.path, verified, signature)) return false;
    if (signature.valid()) file = std::move(verified);
  }
  const aErr loaded = _transfer_recovery_loader(display, file, port, baud_rate);
  if (loaded != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, 0);
  if (_disableOrbit(module, display) != aErrNone) return false;
  const aErr found = _connect_recovery_loader(module, serial);
  if (found == aErrDuplicate) {
    _show_loaders_ambiguous(display);
    return false;
  }
  if (found != aErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    char wanted[32];
    if (serial == MODULE_UNSET_SERIAL)
      std::snprintf(wanted, sizeof wanted, "%08X", serial);
    else
      std::snprintf(wanted, sizeof wanted, "%08X or %08X", MODULE_UNSET_SERIAL, serial);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The recovery loader did not appear on USB as %s within %d sec", wanted,
                    kLoaderSearchAttempts * static_cast<int>(kLoaderSearchPauseMs) / 1000);
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    const aErr err = system.getUEI32(kOptionIdentifier, i, &word);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Could not read the chip identifier from the recovery loader (%s)",
                      aError_GetErrorText(err));
      return false;
    }
    out.words[3 - i] = word;
  }
  if (reset_after) {
    const aErr err = system.reset();
    if (err != aErrNone)
      Log::log(DEBUG_APP, "Restarting the recovery loader failed: %s\n", aError_GetErrorText(err));
  }
  return true;
}

} // namespace

// Installs the firmware of `file` through the recovery loader that the fingerprint read left
// running, with the upgrade protocol's firmware stage.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial,
                           bool use_uei_bytes, const StopToken* stop) {
  return _recover_firmware_imx(display, file, serial, use_uei_bytes, stop, nullptr);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial,
                           bool use_uei_bytes, const StopToken* stop, OperationReport* report) {
  Module module(0, 0);
  aErr err = _disableOrbit(module, display);
  if (err == aErrNone) {
    const aErr found = _connect_recovery_loader(module, serial);
    if (found == aErrDuplicate) {
      _show_loaders_ambiguous(display);
      return false;
    }
    if (found != aErrNone) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not connect to device");
      return false;
    }
  }
  if (err == aErrNone)
    err = _transfer_firmware(display, module, file, false, use_uei_bytes, stop, report);
  if (err == aErrCancel) return false; // the caller tells what was left
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

RecoveryImx::RecoveryImx(Updater& updater, UpdateResult& result, std::string port,
                         unsigned int baud_rate, unsigned int serial, std::string bird_file,
                         bool reset_after)
    : updater_(updater), result_(result), port_(std::move(port)), baud_rate_(baud_rate),
      serial_(serial), bird_file_(std::move(bird_file)), reset_after_(reset_after) {}

bool RecoveryImx::ReadFingerprint(Fingerprint& out) {
  // A module whose loader is not in the store yet gets its latest build; that download
  // reports into the same result.
  auto download_latest = [this](unsigned int serial) {
    UpdateRequest request;
    request.serial = serial;
    return updater_.download(request, false, result_);
  };
  return _get_fingerprint_imx(updater_.display, updater_.store_dir, download_latest,
                              result_.signature, port_, serial_, bird_file_, out, reset_after_,
                              baud_rate_);
}

bool RecoveryImx::Install(BirdFile& file, unsigned int serial, const StopToken* stop,
                          OperationReport* report) {
  return _recover_firmware_imx(updater_.display, file, serial, updater_.use_uei_bytes, stop,
                               report);
}
