#include "link/zBeaconInterface.h"

#include "link/aZeroMQHandles.h"

#include <arpa/inet.h>
#include <mutex>

namespace {

// sLock guards the library's interface setting and sBackup. It is recursive so that the
// holder may read the setting with zBeaconInterface_get.
std::recursive_mutex sLock;
std::string sBackup;

bool sValid(const char* setting) {
  if (setting == nullptr) return false;
  if (setting[0] == '\0' || std::string(setting) == "*") return true;
  in_addr address{};
  return inet_pton(AF_INET, setting, &address) == 1;
}

std::string sCurrent() {
  const char* current = zsys_interface();
  return current ? current : "";
}

} // namespace

bool zBeaconInterface_backupSetAndLock(const char* setting) {
  if (!sValid(setting)) return false;
  aZeroMQ_KeepSignalHandlers();
  sLock.lock();
  sBackup = sCurrent();
  zsys_set_interface(setting);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  zsys_set_interface(sBackup.c_str());
  sBackup.clear();
  sLock.unlock();
}

bool zBeaconInterface_setAndLock(const char* setting) {
  if (!sValid(setting)) return false;
  aZeroMQ_KeepSignalHandlers();
  sLock.lock();
  zsys_set_interface(setting);
  return true;
}

void zBeaconInterface_unlock() {
  sLock.unlock();
}

std::string zBeaconInterface_get() {
  aZeroMQ_KeepSignalHandlers();
  std::lock_guard<std::recursive_mutex> hold(sLock);
  return sCurrent();
}
