/*
 * Turns where a stopped operation left its module into the key used in the JSON documents, and
 * into advice for a person.
 */
#include "updater/Interruption.h"

#include <cstdio>

const char* LeftInKey(LeftIn left_in) {
  switch (left_in) {
  case LeftIn::Loader:
    return "loader";
  case LeftIn::BootRom:
    return "boot_rom";
  case LeftIn::Firmware:
    // Firmware, and any value outside the enum, falls through to "firmware".
    break;
  }
  return "firmware";
}

std::string InterruptionAdvice(const Interruption& interruption, uint32_t serial) {
  // Each message, with its eight-digit serial number, fits in 160 bytes.
  char text[160];
  switch (interruption.left_in) {
  case LeftIn::Loader:
    snprintf(text, sizeof text, "left in its loader: run -U -d %08X again, or -U -t RECOVER",
             serial);
    break;
  case LeftIn::BootRom:
    snprintf(text, sizeof text, "left in its boot ROM: run -U -t RECOVER again");
    break;
  case LeftIn::Firmware:
    snprintf(text, sizeof text, "%s: its firmware is untouched",
             interruption.started ? "stopped before its loader started" : "not started");
    break;
  }
  return text;
}
