/*
 * Parses build numbers and walks the fallback chain an update without a named file uses to pick
 * its build. _choose_update_build tries the server's current build, taken only when the store can
 * read that build's file, then the store's LATEST_DOWNLOAD setting, then LATEST_TRANSFER. It stops
 * at the first nonzero value and announces on the display which source was used.
 */
#include "updater/BuildChoice.h"

#include "app/Log.h"
#include "server/UpdateServerRequest.h"

#include <climits>
#include <stdexcept>

BuildText _read_build_number(const std::string& text, unsigned int& number) {
  number = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return BuildText::NoNumber;
  // Summed in unsigned long long so that one digit past UINT_MAX cannot wrap before the check:
  // with a 32-bit unsigned int, "4294967296" is TooLarge, "4294967295" is a Number, and " 12ab"
  // gives 12.
  unsigned long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > UINT_MAX) return BuildText::TooLarge;
  }
  number = static_cast<unsigned int>(value);
  return BuildText::Number;
}

unsigned int _choose_update_build(UpdaterDisplayInterface& display, const std::string& server_url,
                                  bool known, UpdaterStoreItem& item, unsigned int serial,
                                  unsigned int build) {
  if (build == 0) {
    std::string build_text, version_text;
    UpdateServerRequest::QueryBuild(serial, build_text, version_text, server_url.c_str());
    // An empty or unparsable server answer only logs and drops to the store's settings.
    if (_read_build_number(build_text, build) != BuildText::Number) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build_text.c_str());
      build = 0;
    }
    if (build != 0) {
      std::string file = std::to_string(build) + ".bird";
      try {
        // Throwing here sends "no store entry" and a failed read through the same catch, so either
        // leaves build at 0 with the same notice.
        if (!known) throw std::runtime_error("no store entry");
        item.ReadBirdFile(file.c_str());
      } catch (const std::runtime_error&) {
        build = 0;
        display.message(UpdaterDisplayInterface::LEVEL_INFO,
                        "New firmware is available.  Updater will proceed if valid firmware "
                        "is found locally.");
      }
    }
  }
  if (build == 0) {
    build = static_cast<unsigned int>(item.settings.GetInt("LATEST_DOWNLOAD", 0));
    if (build != 0)
      display.message(UpdaterDisplayInterface::LEVEL_INFO, "Updating with the Latest Download");
  }
  if (build == 0) {
    build = static_cast<unsigned int>(item.settings.GetInt("LATEST_TRANSFER", 0));
    if (build != 0)
      display.message(UpdaterDisplayInterface::LEVEL_INFO, "Updating with the Latest Transfer");
  }
  if (build == 0)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Could not find valid build for this device.");
  return build;
}
