/*
 * Maps the firmware store onto the file system: UpdaterStore checks or creates the base and device
 * directories, and UpdaterStoreItem names one entry by its parent directory and name and carries
 * that entry's settings, loaded when the item is built. Lookups list a directory with
 * aDirectory_List and a callback: result_t carries the target name, the wanted kind and the output
 * item through FindItem, while CollectItem appends every visible entry. Settings writes go through
 * ChangeSettings, which holds the item's SettingsLock while it reads, edits and saves the file
 * again.
 */
#include "store/UpdaterStore.h"

#include "app/BuildPath.h"
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "link/aDirectory.h"
#include "store/AtomicFile.h"
#include "store/SettingsLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// The part of a listed path after its last "/".
const char* EntryName(const char* path) {
  const char* slash = strrchr(path, '/');
  // "base/00001A2B/fw.bird" gives "fw.bird"; a path with no slash is its own name.
  return slash != nullptr ? slash + 1 : path;
}

// The part of a listed path before its last "/".
std::string EntryDirectory(const char* path) {
  const char* slash = strrchr(path, '/');
  // "base/00001A2B/fw.bird" gives "base/00001A2B"; a path with no slash gives an empty string.
  return slash != nullptr ? std::string(path, size_t(slash - path)) : std::string();
}

bool IsDotEntry(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

std::string SettingsPath(const std::string& base, const std::string& name) {
  // The path is base/name/ followed by KeyValueStore::DEFAULT_FILE; the trailing nullptr ends
  // BuildPath's list of parts.
  return BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILE, nullptr);
}

// Makes sure `path` is a directory; throws std::runtime_error when it cannot be.
void EnsureDirectory(const std::string& path) {
  struct stat info;
  // An existing directory is accepted as it is; an existing non-directory throws rather than being
  // replaced.
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
      return;
    }
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  }
  // The directory is created with mode 0755; a failure code is put into the exception text.
  aErr err = aDirectory_Ensure(path.c_str(), 0755);
  if (err != aErrNone)
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                             std::to_string(err));
  Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// The store item of a listed entry named `name`, with its settings loaded.
UpdaterStoreItem ItemOf(const aDirectoryListData* entry, const char* name) {
  // The item's base is the entry's own parent directory, so its Path() rebuilds the listed path;
  // the constructor loads the settings as it goes.
  return UpdaterStoreItem(EntryDirectory(entry->path).c_str(), name,
                          entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
}

// One search of a directory listing for an entry named exactly `target`.
struct result_t {
  bool found = false;
  std::string target;
  UpdaterStoreItem* item = nullptr;
  bool wantDirectory = true; // devices are directories; files are anything else
};

// Skips dot entries and every entry whose name or kind differs; on the match it fills the item
// when one was given and answers false, while every other entry answers true.
bool FindItem(const aDirectoryListData* entry, void* ref) {
  result_t* result = static_cast<result_t*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           entry->isDirectory ? 1 : 0, int(entry->size), result->target.c_str());
  const char* name = EntryName(entry->path);
  if (IsDotEntry(name)) return true;
  // The name must be equal as a whole: "00001A2B" does not match "00001A2B.old".
  if (result->target != name || entry->isDirectory != result->wantDirectory) return true;
  result->found = true;
  if (result->item != nullptr) *result->item = ItemOf(entry, name);
  return false;
}

bool Search(const std::string& directory, result_t& result) {
  // The listing's own result is not checked: a directory that cannot be listed counts as not
  // found.
  aDirectory_List(directory.c_str(), FindItem, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
           result.target.c_str());
  return result.found;
}

bool CollectItem(const aDirectoryListData* entry, void* ref) {
  auto* out = static_cast<std::vector<UpdaterStoreItem>*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
           entry->isDirectory ? 1 : 0, int(entry->size));
  const char* name = EntryName(entry->path);
  // Hidden names: ".", "..", the settings file, and temporary files of an interrupted write.
  if (name[0] == '.') return true;
  // Subdirectories are collected too, with kind STORE_ITEM_DIRECTORY.
  out->push_back(ItemOf(entry, name));
  return true;
}

} // namespace

// ---- UpdaterStoreItem ----

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const char* base, const char* entry, store_item_t itemKind)
    : base_path(base != nullptr ? base : ""), name(entry != nullptr ? entry : ""), kind(itemKind) {
  const std::string path = SettingsPath(base_path, name);
  struct stat info;
  // Only a directory item whose settings file is missing (ENOENT) takes the lock; any other stat
  // error, or a file item, loads without it.
  if (kind == STORE_ITEM_DIRECTORY && stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // Loading creates the file when it is absent: under the lock, so that a file another
    // process saves meanwhile is read, not replaced. Without the lock (a store that cannot
    // hold a lock file) the load goes on as it would.
    SettingsLock lock(Path());
    if (!lock.Held())
      Log::log(DEBUG_Updater, "UpdaterStore: creating %s unlocked (%s).\n", path.c_str(),
               lock.Error().c_str());
    settings.Load(path.c_str());
    return;
  }
  settings.Load(path.c_str());
}

bool UpdaterStoreItem::ChangeSettings(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  // Without the lock the file is left untouched.
  SettingsLock lock(Path());
  if (!lock.Held()) {
    Log::log(DEBUG_Updater, "UpdaterStore: settings not changed: %s\n", lock.Error().c_str());
    return false;
  }
  // What the file holds now, with what other processes saved since this item was loaded.
  KeyValueStore fresh;
  fresh.Load(SettingsPath(base_path, name).c_str());
  for (const auto& change : changes)
    if (!fresh.Add(change.first.c_str(), change.second.c_str())) return false;
  if (!fresh.Save()) return false;
  // `settings` is replaced only after a successful Save, so it never shows changes that are not on
  // disk.
  settings = fresh;
  return true;
}

bool UpdaterStoreItem::IsValid() const {
  // A default-constructed item has empty paths and so is not valid.
  return !base_path.empty() && !name.empty();
}

std::string UpdaterStoreItem::Path() const {
  return BuildPath(base_path.c_str(), name.c_str(), nullptr);
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data,
                                 unsigned long length) {
  // Null arguments give aErrNotFound with nothing written.
  if (data == nullptr || file == nullptr) return aErrNotFound;
  std::string path = BuildPath(base_path.c_str(), name.c_str(), file, nullptr);
  aErr err = WriteFileAtomic(path.c_str(), data, length);
  if (err != aErrNone)
    Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s].\n", int(err), path.c_str());
  return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) {
  std::string path =
      BuildPath(base_path.c_str(), name.c_str(), file != nullptr ? file : "", nullptr);
  // VerifyFile runs first, so a bad file throws "Invalid bird" before any BirdFile is constructed.
  if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path.c_str());
}

bool UpdaterStoreItem::FileExists(const char* file) {
  result_t result;
  result.target = file != nullptr ? file : "";
  // Only non-directory entries match, so a subdirectory of that name is not reported.
  result.wantDirectory = false;
  return Search(Path(), result);
}

// ---- UpdaterStore ----

UpdaterStore::UpdaterStore(const char* base) : base_path(base != nullptr ? base : "") {
  // An empty or null base throws before any directory is touched.
  if (base_path.empty()) throw std::runtime_error("UpdaterStore: no base directory given");
  EnsureDirectory(base_path);
}

std::string UpdaterStore::SerialText(unsigned serial) {
  // Nine bytes hold eight hexadecimal digits and the terminator: 0x1A2B gives "00001A2B".
  char text[9];
  snprintf(text, sizeof(text), "%08X", serial);
  return text;
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) {
  return AddDevice(SerialText(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  // A device is one directory right under the base: its name must not lead elsewhere.
  if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || IsDotEntry(name))
    throw std::runtime_error(std::string("UpdaterStore: invalid device name [") +
                             (name != nullptr ? name : "") + "]");
  // The directory exists before the item is built, so the item's settings file can be created
  // inside it.
  EnsureDirectory(BuildPath(base_path.c_str(), name, nullptr));
  return UpdaterStoreItem(base_path.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  result_t result;
  result.target = name != nullptr ? name : "";
  result.item = item;
  return Search(base_path, result);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) {
  return FindDevice(SerialText(serial).c_str(), item);
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& out) {
  UpdaterStoreItem device;
  // A device with no directory is not an error: `out` is left as it was and true is returned;
  // entries are appended, never cleared.
  if (!FindDevice(serial, &device)) return true;
  aDirectory_List(device.Path().c_str(), CollectItem, &out);
  return true;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& base, const char* operation) {
  try {
    // Only std::runtime_error, the type the constructor throws, is turned into a message and an
    // empty pointer.
    return std::make_unique<UpdaterStore>(base.c_str());
  } catch (const std::runtime_error& error) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Failed to Create UpdaterStore in: %s - Exception: %s",
                    operation != nullptr ? operation : "", error.what());
    return nullptr;
  }
}
