// The updater's construction and settings. Its operations live in files of their own:
// UpdaterBuilds.cpp (build lists, download, the image an operation loads),
// UpdaterDiscovery.cpp, UpdateProcedure.cpp (the update of a running module) and
// Recovery.cpp (fingerprint and recovery through the boot ROM).

#include "updater/Updater.h"

Updater::Updater(const char* url, const char* dir, UpdaterDisplayInterface& out)
    : server_url(url != nullptr ? url : ""), store_dir(dir != nullptr ? dir : ""), display(out) {}

Updater::~Updater() = default;

void Updater::Set_UEIBytes_Load(bool use) {
  use_uei_bytes = use;
}
