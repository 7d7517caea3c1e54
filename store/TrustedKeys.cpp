/*
 * Collects trusted minisign public keys from two folders: first the store's "trusted-keys" folder,
 * then a system folder that an environment variable can replace. In each folder, the non-hidden
 * ".pub" files are sorted, capped at 256, read up to 4096 bytes and parsed. Keys that parse go
 * into `keys`; any other file adds a line to `problems`, and `files` counts every file tried. Find
 * returns the first key with the id, so on duplicate ids the store folder's key wins.
 */
#include "store/TrustedKeys.h"

#include "app/Log.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char kSystemDir[] = "/etc/tessarine/trusted-keys";
// A key file is two short lines; a longer file is no key.
constexpr size_t kMaxKeyFileBytes = 4096;
// More key files than this in one folder are not read.
constexpr size_t kMaxKeyFiles = 256;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
struct DirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) closedir(d);
  }
};

// Reads at most kMaxKeyFileBytes of `path` through the key parser; false with `why`.
bool _read_key(const std::string& path, SignatureKey& key, std::string& why) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
  if (!file) {
    why = "cannot be read";
    return false;
  }
  std::string text;
  char buffer[1024];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, got);
    // The size is checked after each 1024-byte append, so a file over 4096 bytes is refused after
    // reading at most 5120.
    if (text.size() > kMaxKeyFileBytes) {
      why = "is too large for a key";
      return false;
    }
  }
  if (ferror(file.get())) {
    why = "cannot be read";
    return false;
  }
  if (!ParseSignatureKey(text, key, why)) return false;
  key.origin = path;
  return true;
}

} // namespace

std::string TrustedKeys::SystemDir() {
  const char* dir = getenv("UPDATER_TRUSTED_KEYS_DIR");
  // A variable that is set but empty gives empty text, and Load then skips the system folder.
  return dir != nullptr ? dir : kSystemDir;
}

std::string TrustedKeys::StoreDir(const std::string& store_dir) {
  return store_dir + "/trusted-keys";
}

TrustedKeys TrustedKeys::Load(const std::string& store_dir) {
  TrustedKeys trusted;
  // The store folder is read first, so its keys come before the system ones in Find.
  trusted.AddFolder(StoreDir(store_dir));
  const std::string system = SystemDir();
  if (!system.empty()) trusted.AddFolder(system);
  return trusted;
}

void TrustedKeys::AddFolder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  // A folder that is missing or cannot be opened adds no key and no problem.
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // The length test excludes a file named just ".pub"; the dot test excludes hidden names, "."
    // and "..". "release.pub" is kept.
    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pub") == 0)
      names.push_back(name);
  }
  // Sorting makes the order, and which files the cap drops, independent of readdir order.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxKeyFiles) {
    problems.push_back(folder + " holds more than " + std::to_string(kMaxKeyFiles) +
                       " key files; the rest are not read");
    names.resize(kMaxKeyFiles);
  }
  for (const std::string& name : names) {
    ++files;
    const std::string path = folder + "/" + name;
    SignatureKey key;
    std::string why;
    if (_read_key(path, key, why)) {
      Log::log(DEBUG_Updater, "Trusted key %s from %s\n", SignatureKeyIdText(key.id).c_str(),
               path.c_str());
      keys.push_back(key);
    } else {
      // An empty reason reads "is no key".
      problems.push_back("key file " + path + " " + (why.empty() ? "is no key" : why));
    }
  }
}

const SignatureKey* TrustedKeys::Find(uint64_t id) const {
  // The pointer points into `keys` and stays valid only while `keys` is not changed.
  for (const SignatureKey& key : keys)
    if (key.id == id) return &key;
  return nullptr;
}
