#pragma once
// How an update picks the build it installs when no file is named, shared by the update of one
// module and the plan of a fleet update, so that a plan shows what the update would do.

#include "app/UpdaterDisplayInterface.h"
#include "store/UpdaterStore.h"

#include <string>

enum class BuildText { Number, NoNumber, TooLarge };

// Reads a build number from the start of `text`: blanks skipped, then decimal digits up to the
// first other character. Build numbers are 32-bit; a larger value names no build.
BuildText _read_build_number(const std::string& text, unsigned int& number);

// The build an update without a file installs into module `serial`: `build` when it is not 0;
// else the server's current build when the store (`item`, when `known`) holds it; else the
// latest download; else the latest transfer. 0, after an error message on `display`, when
// there is none.
unsigned int _choose_update_build(UpdaterDisplayInterface& display, const std::string& server_url,
                                  bool known, UpdaterStoreItem& item, unsigned int serial,
                                  unsigned int build);
