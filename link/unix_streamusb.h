#pragma once
// The USB stream: a module on USB as a byte stream for the link engine. Reads hand out the
// bytes of bulk IN transfers one by one ("nothing there" while the module is silent); writes
// go out as bulk OUT transfers.

#include "link/aStream.h"

#include <cstdint>

// Opens the module with that serial number (through its kernel-driver node when one exists,
// else through libusb) and stores the new stream in `*stream` (null on failure).
// aErrParam for a null output or serial number 0, aErrResource when the device object
// cannot be made, aErrMemory when the stream cannot; otherwise the open's error.
aErr aStream_CreateUSB(uint32_t serial_number, aStreamRef* stream);
