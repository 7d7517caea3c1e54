/*
 * Gates a freshly downloaded build before it is stored. AcceptDownloadedBuild checks, in order,
 * that the bytes parse as a BIRD file, that their descriptor's serial number and model fit the
 * module asked for, and then, when a key is trusted, that a signature fetched over HTTP from the
 * SignatureURL expansion verifies. The fetched text is handed back so the caller can store it
 * beside the build.
 */
#include "updater/DownloadGate.h"

#include "app/Log.h"
#include "server/HTTPRequest.h"
#include "store/BirdFile.h"
#include "store/TrustedKeys.h"
#include "updater/BuildSignature.h"
#include "updater/ModuleIdentity.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

// A signature is a few short lines; it arrives within the time of the other small answers.
constexpr long kSignatureSeconds = 60;

// Serial numbers a descriptor uses for "no particular module": zero and the unset serial
// number of recovery images.
bool _names_no_module(uint32_t serial) {
  return serial == 0 || serial == MODULE_UNSET_SERIAL;
}

void _replace_all(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains `what` is
  // not replaced again and the loop ends.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Fetches the signature at `url`; false with `why` when none could be had.
bool _fetch_signature(const std::string& url, std::string& text, std::string& why) {
  // No extra headers are sent. The limits bound the answer by kMaxSignatureBytes and
  // kSignatureSeconds, and any std::exception the request throws becomes a false return carrying
  // its text.
  std::map<std::string, std::string> none;
  const HTTPLimits limits{"signature", kMaxSignatureBytes, kSignatureSeconds};
  try {
    HTTPResponse response = HTTPRequest::GET(url.c_str(), none, limits);
    if (response.get_status() != 200) {
      why = "fetching " + url + " gave HTTP status " + std::to_string(response.get_status());
      return false;
    }
    text = response.take_body();
    return true;
  } catch (const std::exception& e) {
    why = "fetching " + url + " failed (" + e.what() + ")";
    return false;
  }
}

} // namespace

std::string SignatureURL(const std::string& url_template, unsigned int serial, unsigned int build) {
  // Nine bytes hold eight hex digits and the NUL. With template "{serial}/{build}.minisig", serial
  // 0x1A2B and build 512, the result is "00001A2B/512.minisig".
  char serial_text[9];
  std::snprintf(serial_text, sizeof serial_text, "%08X", serial);
  std::string url = url_template;
  _replace_all(url, "{build}", std::to_string(build));
  _replace_all(url, "{serial}", serial_text);
  return url;
}

bool AcceptDownloadedBuild(UpdaterDisplayInterface& display, const DownloadGate& gate,
                           const unsigned char* data, size_t size, std::string& signature,
                           SignatureVerdict& verdict) {
  using Level = UpdaterDisplayInterface::Level;
  // Outputs are reset first, so an early refusal leaves `signature` empty and `verdict` at its
  // default.
  signature.clear();
  verdict = SignatureVerdict();
  BirdFile header;
  if (!header.LoadBytes(data, size)) {
    display.message(Level::LEVEL_ERROR, "Downloaded build %u is not a valid BIRD file", gate.build);
    return false;
  }
  // A file that asks for the module's serial number carries none of its own.
  const uint32_t named = header.GetSerialNumber();
  // The check is skipped when the file asks for the serial number to be written in or names no
  // module. Otherwise a build for 0000ABCD asked for module 0000ABCE is refused.
  if (!header.needs_serial && !_names_no_module(named) && named != gate.serial) {
    display.message(Level::LEVEL_ERROR,
                    "Build %u is made for module %08X, not for module %08X; not stored", gate.build,
                    named, gate.serial);
    return false;
  }
  // The model is checked only without -OVERRIDE and with a known module model. The message shows
  // the descriptor's model field with trailing spaces cut, or "no model" when the descriptor is
  // too short.
  if (!gate.override && !gate.module_model.empty() &&
      !header.ValidateModel(gate.module_model.c_str())) {
    const std::vector<BirdBlock> descriptor = header.FindBlocks(BirdFile::BLOCK_DESCRIPTOR);
    std::string model = "no model";
    if (!descriptor.empty() && descriptor.front().length >= BirdFile::DESCRIPTOR_LENGTH) {
      model.assign(reinterpret_cast<const char*>(descriptor.front().data) + 48,
                   BirdFile::DESCRIPTOR_FIELD);
      model.erase(model.find_last_not_of(' ') + 1);
    }
    display.message(Level::LEVEL_ERROR,
                    "Build %u is made for model %s, not for module %08X, a %s; not stored",
                    gate.build, model.c_str(), gate.serial, gate.module_model.c_str());
    return false;
  }

  const TrustedKeys keys = TrustedKeys::Load(gate.store_dir);
  for (const std::string& problem : keys.Problems())
    Log::log(DEBUG_Updater, "Trusted keys: %s\n", problem.c_str());
  // With no key trusted, a build that passed the descriptor checks is accepted with no signature
  // to store.
  if (!keys.Required()) {
    verdict.status = SignatureStatus::NoKeyTrusted;
    verdict.reason = "no key is trusted";
    return true;
  }
  const std::string file = std::to_string(gate.build) + ".bird";
  std::string why;
  bool fetched = false;
  if (gate.signature_url.empty()) {
    why = "UPDATER_SIGNATURE_URL is not set";
  } else {
    fetched =
        _fetch_signature(SignatureURL(gate.signature_url, gate.serial, gate.build), signature, why);
  }
  // When nothing was fetched, the check runs with a null signature and gives status Missing. Its
  // reason is then replaced to say why no signature was had.
  verdict = CheckBuildSignature(keys, data, size, fetched ? &signature : nullptr);
  if (!fetched) verdict.reason = "it has no signature (" + why + ")";
  if (verdict.valid()) return true;
  // Cleared on refusal so that a rejected signature text is not handed back for storing.
  signature.clear();
  display.message(
      Level::LEVEL_ERROR, "%s; not stored",
      SignatureRefusal("build " + std::to_string(gate.build) + " (" + file + ")", verdict).c_str());
  return false;
}
