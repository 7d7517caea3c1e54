#pragma once
// Recovery through a chip's boot ROM, one implementation per ROM family behind one
// interface: the chip's fingerprint is read first (it keys the server's recovery answer and,
// on LPC chips, the unscrambling of the image), then the recovery image is written and
// started. Internal to the updater.

#include "app/UpdaterDisplayInterface.h"
#include "link/aError.h"
#include "store/BirdFile.h"
#include "updater/Fingerprint.h"
#include "updater/RomFamily.h"

#include <cstddef>
#include <memory>
#include <string>

class OperationReport;
class StopToken;
class Updater;
struct UpdateResult;

class RomRecovery {
public:
  virtual ~RomRecovery() = default;
  virtual RomFamily Family() const = 0;
  // Reads the chip's identifier through its boot ROM; false, the reason shown or kept for
  // the caller, when the ROM did not give it.
  virtual bool ReadFingerprint(Fingerprint& out) = 0;
  // Whether a firmware image of `size` bytes at `address` can be written into the chip.
  virtual bool Fits(unsigned int address, size_t size) const = 0;
  // Makes the recovery image `file` ready for the chip read as `fingerprint` (an LPC image
  // is unscrambled with it); false, the reason shown, when it cannot be.
  virtual bool Prepare(BirdFile& file, const Fingerprint& fingerprint) = 0;
  // Writes the firmware of the prepared image `file` into the chip of module `serial` and
  // starts it; false, the reason shown, when it did not. A stop ends it between blocks (the
  // chip then stays in its boot ROM or recovery loader). `report`, when given, is told each
  // block with its bytes as they go, and the restart into the new firmware.
  virtual bool Install(BirdFile& file, unsigned int serial, const StopToken* stop,
                       OperationReport* report) = 0;
};

// The LPC boot ROM on serial line `port` at `baud_rate`. After a failed fingerprint read,
// `opened` is the result of opening the port and `failure` the step that gave up (empty when
// the port did not open).
class RecoveryLpc : public RomRecovery {
public:
  RecoveryLpc(UpdaterDisplayInterface& display, std::string port, unsigned int baud_rate);
  RomFamily Family() const override { return RomFamily::Lpc; }
  bool ReadFingerprint(Fingerprint& out) override;
  bool Fits(unsigned int address, size_t size) const override;
  bool Prepare(BirdFile& file, const Fingerprint& fingerprint) override;
  bool Install(BirdFile& file, unsigned int serial, const StopToken* stop,
               OperationReport* report) override;
  aErr opened() const { return opened_; }
  const std::string& failure() const { return failure_; }

private:
  UpdaterDisplayInterface& display_;
  std::string port_;
  unsigned int baud_rate_;
  aErr opened_ = aErrNone;
  std::string failure_;
};

// The i.MX boot ROM on `port` ("USB" for its HID device, else a UART at `baud_rate`): the
// fingerprint is read from the recovery loader the ROM is given (the file `bird_file`, else
// the module's latest build in the store, downloaded when missing), which then installs the
// firmware. `updater` gives the store, the server and the transfer mode; the loader's
// signature check and its download report into `result`.
class RecoveryImx : public RomRecovery {
public:
  RecoveryImx(Updater& updater, UpdateResult& result, std::string port, unsigned int baud_rate,
              unsigned int serial, std::string bird_file, bool reset_after);
  RomFamily Family() const override { return RomFamily::Imx; }
  bool ReadFingerprint(Fingerprint& out) override;
  bool Fits(unsigned int, size_t) const override { return true; }
  bool Prepare(BirdFile&, const Fingerprint&) override { return true; }
  bool Install(BirdFile& file, unsigned int serial, const StopToken* stop,
               OperationReport* report) override;

private:
  Updater& updater_;
  UpdateResult& result_;
  std::string port_;
  unsigned int baud_rate_;
  unsigned int serial_;
  std::string bird_file_;
  bool reset_after_;
};

// The image of a loader or firmware block: its data after the address word.
inline size_t _image_size(const BirdBlock& block) {
  return block.length >= 4 ? block.length - 4 : 0;
}
