#pragma once
// The two steps of recovery through an i.MX boot ROM that RecoveryImx takes and that the
// recovery tests drive one at a time. Internal to the updater: only updater/ and the tests
// include it.

#include "app/UpdaterDisplayInterface.h"
#include "link/aError.h"
#include "store/BirdFile.h"

#include <string>

class OperationReport;
class StopToken;

// Loads the recovery loader's blocks into an i.MX chip through its boot ROM (USB HID for the
// port "USB", else the UART named, at `baud_rate`) and starts it. aErrNotReady when the boot
// ROM cannot be reached, aErrPermission when the chip refuses to run the loader,
// aErrConnection when the ROM does not take or start it; every step that gives up is shown
// with its cause.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, std::string port,
                               unsigned int baud_rate);
// Installs the firmware of `file` through the recovery loader that the fingerprint read left
// running.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial,
                           bool use_uei_bytes, const StopToken* stop);
// The same, telling `report` (when given) the firmware stage's blocks and the reboot.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial,
                           bool use_uei_bytes, const StopToken* stop, OperationReport* report);
