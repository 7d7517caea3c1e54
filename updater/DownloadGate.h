#pragma once
// What a downloaded build must pass before it is stored: its descriptor names the module it
// was asked for (its serial number, unless the file asks for one to be written in; and its
// model, when the module's model is known and the model checks are not overridden), and, once
// a key is trusted, a signature by a trusted key fetched from the address the user sets in
// UPDATER_SIGNATURE_URL ("{build}" and "{serial}" replaced).

#include "app/UpdaterDisplayInterface.h"
#include "store/Signature.h"

#include <cstddef>
#include <string>

struct DownloadGate {
  unsigned int serial = 0;   // the module the build was asked for
  unsigned int build = 0;    // the build asked for
  std::string module_model;  // the module's model name; empty when not known
  bool override = false;     // -OVERRIDE: the model check is skipped
  std::string store_dir;     // the store's base directory, for its trusted keys
  std::string signature_url; // the template; empty when not set
};

// The signature address for `build` of `serial`: every "{build}" and "{serial}" of
// `url_template` replaced by the build number in decimal and the serial number in "%08X".
std::string SignatureURL(const std::string& url_template, unsigned int serial, unsigned int build);

// Checks the `size` downloaded bytes at `data` (already known to be a whole BIRD file). True
// when they may be stored; `signature` then holds the signature text to store beside them
// (empty when no key is trusted). False after an error message on `display`. `verdict`
// receives the signature check's result.
bool AcceptDownloadedBuild(UpdaterDisplayInterface& display, const DownloadGate& gate,
                           const unsigned char* data, size_t size, std::string& signature,
                           SignatureVerdict& verdict);
