#pragma once
// The stages of the upgrade protocol that write into a module, each ended between two blocks
// by a stop (aErrCancel) and showing why it failed.

#include "app/UpdaterDisplayInterface.h"
#include "link/aError.h"

class BirdFile;
class OperationReport;
class StopToken;

namespace Merovant {
namespace Tessarine {
class Module;
}
} // namespace Merovant

// The loader stage, into a module that runs its firmware: every loader block of `file`,
// then LOAD. Until LOAD the module runs its own firmware; a stop leaves it so. `routed`:
// behind a router (a module that does not answer LOAD is then not looked for elsewhere).
// `found_again` (may be null): set when the module left LOAD unanswered and the stage found
// it again in its loader; its link is then the loader's. `report`, when given, is told the
// stage, each block, and the restart into the loader at LOAD.
aErr _transfer_loader(UpdaterDisplayInterface& display, Merovant::Tessarine::Module& module,
                      BirdFile& file, const StopToken* stop, bool routed = false,
                      bool* found_again = nullptr, OperationReport* report = nullptr);

// The firmware stage, into a module whose loader runs: every firmware block of `file`
// (`routed`: behind a router; `uei_bytes`: the byte-packed transfer when the loader has
// it), then REBOOT. A stop leaves the module in its loader. `report`, when given, is told
// the stage, each block with its bytes as they go, and the reboot.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Merovant::Tessarine::Module& module,
                        BirdFile& file, bool routed, bool uei_bytes, const StopToken* stop,
                        OperationReport* report = nullptr);
