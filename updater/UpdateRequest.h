#pragma once
// What one operation on a module is asked to do, and how it ended. A download, an update of a
// running module and a recovery through the boot ROM each take an UpdateRequest and give an
// UpdateResult; nothing of one operation is left behind in the Updater for the next.

#include "app/UpdaterEvents.h"
#include "link/discover.h"
#include "store/Signature.h"
#include "updater/Interruption.h"
#include "updater/RomFamily.h"

#include <string>

struct UpdateRequest {
  unsigned int serial = 0;
  // The build to download or install; 0: the latest (download), the one the store or the
  // server offers (update), the one the server names for the chip (recovery).
  unsigned int build = 0;
  // A BIRD file to install instead of a build from the store (-f).
  std::string bird_file;
  // Skips the checks of the build against the server and of the file against the module; a
  // module is still proven to be the one meant.
  bool override = false;

  // A running module: its address behind the router `router_serial` (0: found on the
  // router's network), or directly attached when `router_serial` is 0.
  unsigned char module_address = 0;
  unsigned int router_serial = 0;
  // When it names this module (directly attached), the module was found by the caller: the
  // update connects from it instead of searching, and a download learns the model from it.
  const linkSpec* known_spec = nullptr;

  // A chip in its boot ROM: the serial line or boot-ROM device, and its line rate.
  std::string serial_port;
  unsigned int baud_rate = 0;
};

struct UpdateResult {
  bool ok = false;
  // The build the operation stored (download) or loaded (update: the build of the file);
  // 0 when it got none.
  unsigned int build = 0;
  // The signature check of the file the operation used (its key id is empty when no key is
  // trusted or the file was refused before a signature was read).
  SignatureVerdict signature;
  // Whether a stop ended the operation, and what it left the module in.
  Interruption interruption;
  // Whether the operation has no row in the update history.
  bool history_missing = false;
  // The boot-ROM family that answered the fingerprint read (recovery, fingerprint).
  RomFamily rom_family = RomFamily::Unknown;
  // How it ended, as its display was told (app/UpdaterEvents.h): the code, the stage it
  // ended in, the detail a person reads (the first error shown), and the versions and builds
  // before and after where they were learned.
  UpdaterResult ended;
};
