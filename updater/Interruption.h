#pragma once
// What an operation that was stopped on request left its module in, and what the user runs
// next. An update stops only at safe points, so the module is in one of these states.

#include <cstdint>
#include <string>

enum class LeftIn {
  Firmware, // still runs its own firmware: nothing was written (or it was not started)
  Loader,   // runs the update loader with part of the new firmware written
  BootRom,  // a recovery cut short: the chip stays in its boot ROM (or recovery loader)
};

// How an operation ended when a stop was requested during it.
struct Interruption {
  bool interrupted = false;
  LeftIn left_in = LeftIn::Firmware;
  bool started = true; // false: the module's update was never started
};

// "firmware", "loader" or "boot_rom": the value of the JSON documents.
const char* LeftInKey(LeftIn left_in);
// What the module was left in and what to run next, for people: "left in its loader: run -U
// -d 40F5849A again, or -U -t RECOVER", ...
std::string InterruptionAdvice(const Interruption& interruption, uint32_t serial);
