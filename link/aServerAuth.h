#pragma once
/// @file
/// Keys of a link server served beyond the loopback, and of its clients. Such a server speaks
/// ZeroMQ's CURVE security: it holds a key pair and accepts only clients whose public key is
/// in a folder of authorised keys; a client holds a key pair of its own and the server's
/// public key. Keys are certificate files as CZMQ's zcert writes them: FILE holds the public
/// key and FILE_secret beside it the secret key (a public key alone is FILE without
/// FILE_secret).
///
/// The authorised keys are checked by CZMQ's authenticator (zauth), of which a process has
/// one: every server of the process that serves beyond the loopback shares it, and so shares
/// one folder of authorised keys. Keys added to or removed from the folder count from the
/// next connection on.

#include "link/aError.h"

/** The keys of a link server that serves beyond the loopback. */
struct aServerKeys {
  /** The server's certificate file (its secret key in the file's "_secret" twin). */
  const char* certificate = nullptr;
  /** The folder of authorised clients' public certificates. */
  const char* authorizedFolder = nullptr;
};

/** The keys of a client of a link server that serves beyond the loopback. */
struct aClientKeys {
  /** The client's certificate file (its secret key in the file's "_secret" twin). */
  const char* certificate = nullptr;
  /** The server's public certificate file. */
  const char* serverCertificate = nullptr;
};

/**
 * Checks that a server could serve with these keys: the key pair loads and the folder of
 * authorised keys exists.
 * @param keys the server's keys.
 * @return aErrNone when both are usable; aErrParam for null `keys` or a null or empty name;
 *   aErrNotFound when the certificate file or the folder is missing; aErrParse when the
 *   certificate file is not a certificate; aErrPermission when it cannot be read;
 *   aErrConfiguration when it holds no secret key (no "_secret" twin).
 */
aErr aServerAuth_CheckServerKeys(const aServerKeys* keys);

/**
 * Checks that a client could connect with these keys: its key pair and the server's public
 * key load.
 * @param keys the client's keys.
 * @return aErrNone when both are usable; aErrParam for null `keys` or a null or empty name;
 *   aErrNotFound when a file is missing; aErrParse when a file is not a certificate;
 *   aErrPermission when one cannot be read; aErrConfiguration when the client's
 *   certificate holds no secret key.
 */
aErr aServerAuth_CheckClientKeys(const aClientKeys* keys);

// ---- for the server and the client stream ------------------------------------------------

typedef struct _zcert_t zcert_t; ///< CZMQ's certificate (czmq.h), declared here without it

/**
 * Loads a certificate file (for the server and the client stream).
 * @param path the certificate file; its secret key is read from the "_secret" twin.
 * @param needSecret true when the secret key must be there too (a key pair).
 * @param certificate where the loaded certificate goes, on success only; the caller
 *   destroys it with zcert_destroy.
 * @return aErrNone; aErrParam for a null or empty path or a null `certificate`;
 *   aErrNotFound for a missing file; aErrPermission for one that cannot be read; aErrParse
 *   for one that is not a certificate or carries no key; aErrConfiguration when
 *   `needSecret` and there is no "_secret" twin.
 */
aErr aServerAuth_LoadCertificate(const char* path, bool needSecret, zcert_t** certificate);

/**
 * Starts the process's authenticator on a folder of authorised keys, or shares it when it
 * already runs on the same folder. Each success is undone by one aServerAuth_Release, which
 * must come only after the sockets that rely on it have closed: without an authenticator
 * ZeroMQ lets every key in.
 * @param authorizedFolder the folder of authorised clients' public certificates.
 * @return aErrNone; aErrParam for a null or empty name; aErrNotFound for a missing folder;
 *   aErrBusy when the authenticator runs on another folder; aErrResource when it cannot be
 *   started.
 */
aErr aServerAuth_Acquire(const char* authorizedFolder);

/**
 * Gives up one use of the authenticator (aServerAuth_Acquire); the last one stops it. A
 * call without a use left does nothing.
 */
void aServerAuth_Release();
