#pragma once
/// @file
/// The USB stream: a module on USB as a byte stream for the link engine. Reads hand out the
/// bytes of bulk IN transfers one by one ("nothing there" while the module is silent); writes
/// go out as bulk OUT transfers.

#include "link/aStream.h"
#include "link/tsusb_driver.h"

#include <cstdint>

/// Opens the module with that serial number (through its kernel-driver node when one exists,
/// else through libusb) and stores the new stream in `*stream` (null on failure).
/// aErrParam for a null output or serial number 0, aErrResource when the device object
/// cannot be made, aErrMemory when the stream cannot; otherwise the open's error.
aErr aStream_CreateUSB(uint32_t serial_number, aStreamRef* stream);
/// The same, opening through libusb only the module plugged in at `location` (null, or a
/// location of bus 0: wherever it is). A stream made so stays with that place: two modules
/// with the same serial number (two loaders with the unset one) are never mistaken.
aErr aStream_CreateUSBAt(uint32_t serial_number, const tsusb_location* location,
                         aStreamRef* stream);
