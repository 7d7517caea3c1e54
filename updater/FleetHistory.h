#pragma once
// The update history of the modules a fleet update leaves alone.

#include "updater/UpdaterFleet.h"

#include <cstddef>

class Updater;

// Module `index` of the fleet's board, when it was left alone because it runs its build
// already, is an attempt that ended "already": its row goes into the history of `updater`'s
// store, and the module's history field says whether it could be written. Any other module
// is left as it is.
void _record_already(UpdaterFleet::Board& board, size_t index, Updater& updater);
