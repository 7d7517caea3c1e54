#include "link/aServerAuth.h"

#include "link/aDebugging.h"
#include "link/aThreadAnnotations.h"
#include "link/aZeroMQHandles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

bool sNamed(const char* path) {
  return path && *path;
}

// What stat says of a path: aErrNone when it is there (and a folder when `folder`).
aErr sPresent(const char* path, bool folder) {
  struct stat info {};
  if (stat(path, &info) != 0) return errno == EACCES ? aErrPermission : aErrNotFound;
  if (folder != S_ISDIR(info.st_mode)) return folder ? aErrNotFound : aErrParse;
  return aErrNone;
}

// The process's authenticator: one zauth actor, shared by every server that serves beyond
// the loopback while they all name the same folder.
struct Authenticator {
  Mutex lock;
  aZactorPtr actor GUARDED_BY(lock);
  std::string folder GUARDED_BY(lock);
  unsigned users GUARDED_BY(lock) = 0;
};

Authenticator& sAuthenticator() {
  static Authenticator authenticator;
  return authenticator;
}

} // namespace

namespace {

// A certificate file is small: a few comment lines, "metadata" and "curve" sections.
constexpr size_t sCERTIFICATE_MAX_BYTES = 16 * 1024;
constexpr size_t sKEY_TEXT = 40; // a 32-byte key in Z85

// Reads a certificate file's key entry (`name` = "...") into `key`; false when the entry is
// missing or not a 40-character Z85 key.
bool sKeyEntry(const std::string& text, const char* name, uint8_t key[32]) {
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    size_t at = text.find_first_not_of(" \t", line);
    const std::string entry = name;
    if (at < end && text.compare(at, entry.size(), entry) == 0) {
      at = text.find_first_not_of(" \t", at + entry.size());
      if (at < end && text[at] == '=') at = text.find_first_not_of(" \t", at + 1);
      if (at < end && text[at] == '"' && at + 1 + sKEY_TEXT < end &&
          text[at + 1 + sKEY_TEXT] == '"') {
        const std::string z85 = text.substr(at + 1, sKEY_TEXT);
        return zmq_z85_decode(key, z85.c_str()) != nullptr;
      }
      return false;
    }
    line = end + 1;
  }
  return false;
}

// The file's text, at most sCERTIFICATE_MAX_BYTES; false when it cannot be read or is longer.
bool sReadSmallFile(const std::string& path, std::string* text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  text->resize(sCERTIFICATE_MAX_BYTES + 1);
  const size_t got = std::fread(&(*text)[0], 1, text->size(), file);
  const bool ok = !std::ferror(file) && got <= sCERTIFICATE_MAX_BYTES;
  std::fclose(file);
  text->resize(got);
  return ok;
}

} // namespace

// The files are read here rather than by zcert_load: they are read bounded, and a file that
// is no certificate is refused without the configuration parser (which keeps memory of
// files it cannot parse).
aErr aServerAuth_LoadCertificate(const char* path, bool needSecret, zcert_t** certificate) {
  if (!sNamed(path) || !certificate) return aErrParam;
  aErr err = sPresent(path, false);
  if (err != aErrNone) return err;
  if (access(path, R_OK) != 0) return aErrPermission;
  // The secret key is in the "_secret" twin, with the public key beside it.
  const std::string secretPath = std::string(path) + "_secret";
  const bool hasSecret = sPresent(secretPath.c_str(), false) == aErrNone;
  if (needSecret && !hasSecret) {
    aDebugging_Print(aDEBUG_SERVER, "No secret key beside %s\n", path);
    return aErrConfiguration;
  }
  std::string text;
  if (!sReadSmallFile(hasSecret ? secretPath : std::string(path), &text)) {
    aDebugging_Print(aDEBUG_SERVER, "Certificate not readable: %s\n", path);
    return hasSecret && access(secretPath.c_str(), R_OK) != 0 ? aErrPermission : aErrParse;
  }
  uint8_t publicKey[32] = {};
  uint8_t secretKey[32] = {};
  const bool publicOk = sKeyEntry(text, "public-key", publicKey);
  const bool secretOk = hasSecret && sKeyEntry(text, "secret-key", secretKey);
  if (!publicOk || (needSecret && !secretOk)) {
    aDebugging_Print(aDEBUG_SERVER, "Not a certificate: %s\n", path);
    return aErrParse;
  }
  zcert_t* made = zcert_new_from(publicKey, secretKey);
  if (!made) return aErrMemory;
  *certificate = made;
  return aErrNone;
}

aErr aServerAuth_CheckServerKeys(const aServerKeys* keys) {
  if (!keys || !sNamed(keys->certificate) || !sNamed(keys->authorizedFolder)) return aErrParam;
  zcert_t* certificate = nullptr;
  const aErr err = aServerAuth_LoadCertificate(keys->certificate, true, &certificate);
  if (err != aErrNone) return err;
  zcert_destroy(&certificate);
  return sPresent(keys->authorizedFolder, true);
}

aErr aServerAuth_CheckClientKeys(const aClientKeys* keys) {
  if (!keys || !sNamed(keys->certificate) || !sNamed(keys->serverCertificate)) return aErrParam;
  zcert_t* certificate = nullptr;
  aErr err = aServerAuth_LoadCertificate(keys->certificate, true, &certificate);
  if (err != aErrNone) return err;
  zcert_destroy(&certificate);
  err = aServerAuth_LoadCertificate(keys->serverCertificate, false, &certificate);
  if (err == aErrNone) zcert_destroy(&certificate);
  return err;
}

aErr aServerAuth_Acquire(const char* authorizedFolder) {
  if (!sNamed(authorizedFolder)) return aErrParam;
  const aErr err = sPresent(authorizedFolder, true);
  if (err != aErrNone) return err;
  Authenticator& auth = sAuthenticator();
  MutexLock lock(auth.lock);
  if (auth.users > 0) {
    if (auth.folder != authorizedFolder) return aErrBusy;
    ++auth.users;
    return aErrNone;
  }
  aZeroMQ_KeepSignalHandlers();
  auth.actor.reset(zactor_new(zauth, nullptr));
  if (!auth.actor) return aErrResource;
  // Synchronous: the folder is in force when the answer comes.
  if (zstr_sendx(auth.actor.get(), "CURVE", authorizedFolder, NULL) != 0 ||
      zsock_wait(auth.actor.get()) != 0) {
    auth.actor.reset();
    return aErrResource;
  }
  auth.folder = authorizedFolder;
  auth.users = 1;
  return aErrNone;
}

void aServerAuth_Release() {
  Authenticator& auth = sAuthenticator();
  MutexLock lock(auth.lock);
  if (auth.users == 0 || --auth.users > 0) return;
  auth.actor.reset(); // without it, the process authenticates no one
  auth.folder.clear();
}
