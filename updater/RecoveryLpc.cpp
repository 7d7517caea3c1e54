// Recovery of a chip with an NXP LPC boot ROM: in-system programming over a serial line.

#include "updater/RomRecovery.h"

#include "app/Log.h"
#include "bootrom/NXPSerial.h"
#include "updater/OperationReport.h"
#include "updater/StopToken.h"

#include <algorithm>
#include <vector>

namespace {

// LPC flash: 30 sectors, 512 KiB from address 0, written through RAM 4096 bytes at a time.
constexpr unsigned int kLpcLastSector = 29;
constexpr unsigned int kLpcFlashSize = 0x80000;
constexpr unsigned int kLpcPiece = NXPSerialClass::MAX_COPY;

// Reads the identifier of an LPC chip through its boot ROM. The ROM stays synchronised at this
// line rate afterwards; a ROM synchronised by an earlier read is recognised as such.
// `opened`, when given, receives the result of opening the port.
// `why`, when given, receives the step that gave up and the client's reason.
bool _get_fingerprint_lpc(std::string port, unsigned int baud_rate, Fingerprint& out,
                          aErr* opened = nullptr, std::string* why = nullptr) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud_rate);
  if (opened) *opened = err;
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = isp.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
             static_cast<int>(err));
    if (why) *why = "synchronising with the LPC boot ROM gave up: " + isp.failure();
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  // Only a reply with all four words is an identifier: a partial one must never become a
  // key for the server or for unscrambling.
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    if (why) *why = "reading the LPC device identifier gave up: " + isp.failure();
    return false;
  }
  for (int i = 0; i < 4; ++i)
    out.words[i] = isp.device_id[i];
  return true;
}

// Writes the (unscrambled) firmware blocks of `file` into an LPC chip's flash through its
// boot ROM, which an earlier fingerprint read synchronised on `port`, and starts it.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file,
                           const std::string& port, unsigned int baud_rate, const StopToken* stop,
                           OperationReport* report) {
  using Level = UpdaterDisplayInterface::Level;
  NXPSerialClass isp;
  // Each failed step is logged for the diagnostic log and told to the user once.
  auto fail = [&display, &isp](unsigned mask, const char* log_text, const char* shown, aErr err) {
    Log::log(mask, "%s", log_text);
    display.message(Level::LEVEL_ERROR, "Recovery failed: %s (%s%s%s)", shown,
                    aError_GetErrorText(err), isp.failure().empty() ? "" : ": ",
                    isp.failure().c_str());
    return false;
  };

  aErr err = isp.Connect(port.c_str(), baud_rate);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    display.message(Level::LEVEL_ERROR, "Recovery failed: could not connect to %s (%s)",
                    port.c_str(), aError_GetErrorText(err));
    return false;
  }
  // Echo goes off before the flash is touched: a ROM that keeps echoing would corrupt the
  // data dialogue, and this way such a ROM leaves the old flash as it was.
  if ((err = isp.SetEcho(false)) != aErrNone)
    return fail(DEBUG_Network, "Could not switch echo off\n", "echo could not be switched off",
                err);
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = isp.Unlock()) != aErrNone)
    return fail(DEBUG_Network, "Could not unlock\n", "could not unlock the boot ROM", err);
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = isp.Prepare(0, kLpcLastSector)) != aErrNone)
    return fail(DEBUG_Network, "Could not prepare\n", "could not prepare the flash", err);
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = isp.Erase(0, kLpcLastSector)) != aErrNone)
    return fail(DEBUG_Network, "Could not erase\n", "could not erase the flash", err);

  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  // The last firmware block is an end marker and is not counted.
  const int total = blocks.empty() ? 0 : static_cast<int>(blocks.size()) - 1;
  size_t written = 0;
  int number = 0;
  // The piece at address 0 holds the vector table, whose checksum makes the chip run the
  // firmware at its next reset: it is written last, so that a recovery cut short leaves a
  // chip that stays in its boot loader rather than one that runs half a firmware.
  const unsigned char* first_piece = nullptr;
  unsigned first_size = 0;
  auto program = [&](unsigned address, const unsigned char* data, unsigned piece) {
    const aErr result = isp.ProgramFlash(address, data, piece);
    if (result != aErrNone) {
      display.display_progress(false);
      Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
      display.message(Level::LEVEL_ERROR,
                      "Recovery failed: writing %u bytes to flash at 0x%08X failed (%s%s%s)", piece,
                      address, aError_GetErrorText(result), isp.failure().empty() ? "" : ": ",
                      isp.failure().c_str());
    }
    return result == aErrNone;
  };
  for (const BirdBlock& block : blocks) {
    // Stopped between blocks: the vector table is not written, so the chip stays in its boot
    // loader and a later recovery starts over.
    if (StopRequested(stop)) return false;
    ++number;
    const size_t size = _image_size(block);
    if (size == 4) break; // the end marker
    const unsigned char* image = block.data + 4;
    display.message(Level::LEVEL_INFO, "Transferring firmware block %d of %d, %zu bytes", number,
                    total, size);
    display.display_progress(true);
    if (report != nullptr)
      report->Step(static_cast<unsigned>(number), static_cast<unsigned>(total), 0, size);
    Log::log(DEBUG_Updater, "Transferring firmware block: %zu bytes to address 0x%08X\n", size,
             block.address);
    for (size_t offset = 0; offset < size;) {
      const unsigned piece = static_cast<unsigned>(std::min<size_t>(kLpcPiece, size - offset));
      const unsigned address = block.address + static_cast<unsigned>(offset);
      Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", piece, address);
      // Written through RAM, padded with 0xFF to the copy size, the sectors prepared that the
      // whole copy covers.
      if (address == 0) {
        first_piece = image + offset;
        first_size = piece;
      } else if (!program(address, image + offset, piece)) {
        return false;
      }
      offset += piece;
      display.update_progress(static_cast<double>(offset) / static_cast<double>(size),
                              "Transferring");
      if (report != nullptr)
        report->Step(static_cast<unsigned>(number), static_cast<unsigned>(total), offset, size);
    }
    display.display_progress(false);
    written += size;
  }
  if (first_piece != nullptr) {
    Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", first_size, 0u);
    if (!program(0, first_piece, first_size)) return false;
  }
  display.message(Level::LEVEL_INFO, "Transferred %d blocks, %zu total bytes", total, written);

  if ((err = isp.SetEcho(true)) != aErrNone) {
    display.message(Level::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
    if (!isp.failure().empty()) display.message(Level::LEVEL_ERROR, "%s", isp.failure().c_str());
    return false; // written, but never started
  }
  display.message(Level::LEVEL_INFO, "Rebooting Device");
  if (report != nullptr) report->Stage(UpdaterStage::Reboot);
  if ((err = isp.ExecuteFrom(0)) != aErrNone) {
    display.message(
        Level::LEVEL_ERROR, "Recovery failed: the new firmware was not started (%s%s%s)",
        aError_GetErrorText(err), isp.failure().empty() ? "" : ": ", isp.failure().c_str());
    return false;
  }
  return true;
}

} // namespace

RecoveryLpc::RecoveryLpc(UpdaterDisplayInterface& display, std::string port, unsigned int baud_rate)
    : display_(display), port_(std::move(port)), baud_rate_(baud_rate) {}

bool RecoveryLpc::ReadFingerprint(Fingerprint& out) {
  opened_ = aErrNone;
  failure_.clear();
  return _get_fingerprint_lpc(port_, baud_rate_, out, &opened_, &failure_);
}

// Every firmware image lies in the flash at a copy boundary.
bool RecoveryLpc::Fits(unsigned int address, size_t size) const {
  return address % 256 == 0 && address < kLpcFlashSize && size <= kLpcFlashSize - address;
}

bool RecoveryLpc::Prepare(BirdFile& file, const Fingerprint& fingerprint) {
  if (file.DecodeFirmwareBlocks(fingerprint.words)) return true;
  display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                   "Could not unscramble the recovery image %s", file.path.c_str());
  return false;
}

bool RecoveryLpc::Install(BirdFile& file, unsigned int, const StopToken* stop,
                          OperationReport* report) {
  return _recover_firmware_lpc(display_, file, port_, baud_rate_, stop, report);
}
