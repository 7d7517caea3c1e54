#pragma once
// The boot-ROM families a module's chip can have, as a fingerprint read finds them.

#include <cstdint>

enum class RomFamily : uint8_t {
  Unknown = 0, // no fingerprint read yet
  Imx = 1,     // i.MX: serial download protocol over USB HID or a UART, then a recovery loader
  Lpc = 2,     // NXP LPC: in-system programming over a serial line
};
