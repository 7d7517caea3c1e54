#include "link/aServerAuth.h"

#include "link/aDebugging.h"
#include "link/aThreadAnnotations.h"
#include "link/aZeroMQHandles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

aErr aServerAuth_LoadCertificate(const char* path, bool needSecret, zcert_t** certificate) {
  if (!sNamed(path) || !certificate) return aErrParam;
  aErr err = sPresent(path, false);
  if (err != aErrNone) return err;
  if (access(path, R_OK) != 0) return aErrPermission;
  const std::string secret = std::string(path) + "_secret";
  const bool hasSecret = sPresent(secret.c_str(), false) == aErrNone;
  if (needSecret && !hasSecret) {
    aDebugging_Print(aDEBUG_SERVER, "No secret key beside %s\n", path);
    return aErrConfiguration;
  }
  // zcert_load reads the "_secret" twin when there is one, else the public file.
  zcert_t* loaded = zcert_load(path);
  if (!loaded) {
    aDebugging_Print(aDEBUG_SERVER, "Not a certificate: %s\n", path);
    return aErrParse;
  }
  // A file that parses but carries no key gives the all-zero key.
  const std::string zero(40, '0');
  if (zero == zcert_public_txt(loaded) || (needSecret && zero == zcert_secret_txt(loaded))) {
    zcert_destroy(&loaded);
    aDebugging_Print(aDEBUG_SERVER, "Certificate without its key: %s\n", path);
    return aErrParse;
  }
  *certificate = loaded;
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
