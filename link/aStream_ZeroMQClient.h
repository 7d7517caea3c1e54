#pragma once
/// @file
/// The client side of a served link as a byte stream: the link engine of a client link reads
/// the server's frames byte by byte and writes each packet (or pooled batch) as one frame.

#include "link/aError.h"
#include "link/aStream.h"

#include <cstdint>

/// Connects to the link server at `address` (IPv4, network order) and `port`. aErrMemory when
/// a socket cannot be made, aErrConnection when the connect fails, aErrParam for a
/// null `stream`.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
