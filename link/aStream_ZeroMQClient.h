#pragma once
/// @file
/// The client side of a served link as a byte stream: the link engine of a client link reads
/// the server's frames byte by byte and writes each packet (or pooled batch) as one frame.

#include "link/aError.h"
#include "link/aServerAuth.h"
#include "link/aStream.h"

#include <cstdint>

/// Connects to the link server at `address` (IPv4, network order) and `port`. aErrMemory when
/// a socket cannot be made, aErrConnection when the connect fails, aErrParam for a
/// null `stream`.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

/**
 * Connects to a link server that serves beyond the loopback, with CURVE security: the
 * stream proves the client's key pair and accepts only the server whose public key is given.
 * @param address the server's IPv4 address, network order.
 * @param port the server's port.
 * @param keys the client's certificate and the server's public certificate.
 * @param stream where the new stream goes (null on failure).
 * @return aErrNone; aErrParam for a null `stream` or `keys`; the results of
 *   aServerAuth_LoadCertificate for keys that cannot be used; aErrMemory when a socket
 *   cannot be made; aErrConnection when the connect fails.
 */
aErr aStream_CreateSecureClient(uint32_t address, uint16_t port, const aClientKeys* keys,
                                aStreamRef* stream);

/**
 * Connects to a link server at a ZeroMQ endpoint, with CURVE keys when `keys` is given.
 * @param endpoint "tcp://A.B.C.D:PORT", or the in-process endpoint of a server of this
 *   process.
 * @param keys the client's certificate and the server's public certificate, or null for
 *   none.
 * @param stream where the new stream goes (null on failure).
 * @return aErrNone; aErrParam for a null `stream` or `endpoint`; the results of
 *   aServerAuth_LoadCertificate for keys that cannot be used; aErrMemory when a socket
 *   cannot be made; aErrConnection when the connect fails.
 */
aErr aStream_CreateClientAt(const char* endpoint, const aClientKeys* keys, aStreamRef* stream);
