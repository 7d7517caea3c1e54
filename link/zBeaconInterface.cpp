#include "link/zBeaconInterface.h"

#include "link/discover.h"

#include <arpa/inet.h>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define zBEACON_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(zBEACON_TSAN)
// Beacons hand their frames to our threads through CZMQ actors, which the thread sanitizer
// cannot see into. Its suppressions for ZeroMQ live beside the client stream; this reference
// brings them into every program that runs a beacon (discovery, the link server), whether or
// not it makes a client stream.
extern "C" void aZeroMQ_TsanHooksLinked(void);
__attribute__((used)) static void (*const sTsanHooks)(void) = aZeroMQ_TsanHooksLinked;
#endif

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

aZactorPtr zBeaconInterface_startBeacon(uint32_t* hostAddress) {
  *hostAddress = 0;
  aZactorPtr beacon(zactor_new(zbeacon, nullptr));
  if (!beacon) return nullptr;
  if (zsock_send(beacon.get(), "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT)) != 0)
    return nullptr;
  aZstrPtr host(zstr_recv(beacon.get()));
  if (!host || host.get()[0] == '\0') return nullptr;
  in_addr address{};
  if (inet_pton(AF_INET, host.get(), &address) == 1) *hostAddress = address.s_addr;
  zsock_set_rcvtimeo(beacon.get(), aDISCOVERY_BEACON_WAIT_MS);
  return beacon;
}
