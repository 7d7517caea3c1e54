#pragma once
// The public keys whose signatures make a build trusted: one minisign public key per "*.pub"
// file in the store's "trusted-keys" folder and in the system's folder of keys that packages
// install. Once one such file exists, builds must be signed by one of the keys.

#include "store/Signature.h"

#include <string>
#include <vector>

class TrustedKeys {
public:
  // The system's folder: the environment variable UPDATER_TRUSTED_KEYS_DIR when it is set
  // (tests point it at a folder of their own), else /etc/tessarine/trusted-keys.
  static std::string SystemDir();
  // The store's folder under the store's base directory `store_dir`.
  static std::string StoreDir(const std::string& store_dir);

  // Reads the "*.pub" files of the store's folder and the system's folder. A file that
  // cannot be read or is no key is listed in problems(); it still counts as a key being
  // trusted, so that a damaged key file never turns the signature check off.
  static TrustedKeys Load(const std::string& store_dir);
  // Reads the "*.pub" files of one folder (a missing folder holds none).
  void AddFolder(const std::string& folder);

  // True when at least one key file was found: signatures are then required.
  bool Required() const { return files > 0; }
  // The key with `id`; null when none is trusted.
  const SignatureKey* Find(uint64_t id) const;
  const std::vector<SignatureKey>& Keys() const { return keys; }
  const std::vector<std::string>& Problems() const { return problems; }

private:
  std::vector<SignatureKey> keys;
  std::vector<std::string> problems;
  size_t files = 0;
};
