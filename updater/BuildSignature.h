#pragma once
// Whether a BIRD file may be used: once a key is trusted (store/TrustedKeys.h), a build is
// written into a module or stored only when a trusted key signed its bytes and its trusted
// comment names the build and the model of the file's descriptor ("build=N model=NAME",
// other fields allowed), so that a signed build cannot be relabelled as another one.

#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "store/Signature.h"
#include "store/TrustedKeys.h"

#include <cstddef>
#include <string>

// The name of a file's detached signature: the file's own name with ".minisig" appended.
std::string SignaturePathFor(const std::string& path);

// Checks the `size` bytes at `data` against the signature text `signature` (null when no
// signature could be had): first the signature, then that the bytes are a BIRD file whose
// descriptor the trusted comment names. The verdict is Valid, or says why not; with no key
// trusted it is NoKeyTrusted. On Valid, `loaded` (when given) holds the parsed file.
SignatureVerdict CheckBuildSignature(const TrustedKeys& keys, const unsigned char* data,
                                     size_t size, const std::string* signature,
                                     BirdFile* loaded = nullptr);

// Reads the file at `path` and its signature beside it, checks them, and on a Valid verdict
// loads `file` from exactly the bytes that were checked (so that what is written into a
// module is what was verified). With no key trusted, `file` is left as it is.
SignatureVerdict CheckSignedBirdFile(const TrustedKeys& keys, const std::string& path,
                                     BirdFile& file);

// The refusal for people: names the file, the key id found (if any) and the reason.
std::string SignatureRefusal(const std::string& file, const SignatureVerdict& verdict);

// Bytes of a signature file at most; a longer text is no signature.
constexpr size_t kMaxSignatureBytes = 8192;

// The check the updater's operations make before they use the file at `path`: with a key
// trusted (in the store under `store_dir` or the system's folder), a file without a valid
// signature is refused with a message on `display` and false. On a valid signature
// `verified` holds the file loaded from the bytes that were checked. `verdict` receives the
// result either way.
bool RequireSignedBirdFile(UpdaterDisplayInterface& display, const std::string& store_dir,
                           const std::string& path, BirdFile& verified, SignatureVerdict& verdict);
