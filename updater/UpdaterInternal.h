#pragma once
// What the updater's operations (builds, discovery, the update procedure, recovery) share:
// the messages several of them show and the small steps several of them take. Not part of
// the updater's interface: only updater/ and its tests include it.

#include "app/UpdaterDisplayInterface.h"
#include "link/aError.h"
#include "link/discover.h"
#include "updater/DeviceInfo.h"

#include <arpa/inet.h>
#include <cstdint>
#include <string>

namespace Merovant {
namespace Tessarine {
class Module;
}
} // namespace Merovant

// Discovery searches every interface; the link layer takes the loopback address as "all".
inline const uint32_t sDISCOVERY_INTERFACE = htonl(INADDR_LOOPBACK);

// Says why a device on USB (`what`: the modules, or the i.MX boot ROM) could not be reached
// when the system refused to open it, and how a user gets access without root.
void _show_usb_access_denied(UpdaterDisplayInterface& display,
                             const char* what = "Tessarine modules on USB");

// The same for a serial line or boot-ROM device that the system refused to open.
void _show_port_access_denied(UpdaterDisplayInterface& display, const std::string& port);

// Shows the message naming the bound that a server's answer went past, if it did.
void _show_limit(UpdaterDisplayInterface& display, const std::string& limit);

// Pings the update server at `url`; shows the failure when it does not answer.
bool _server_answers(UpdaterDisplayInterface& display, const std::string& url);

// Every connection the updater makes is a plain direct link: no link server, no fallback to
// another transport.
aErr _disableOrbit(Merovant::Tessarine::Module& module, UpdaterDisplayInterface& display);

// The name of a transport as messages and the update history show it; "its link" for a
// transport without one.
const char* _transport_name(linkType type);

// The file an update uses: the one named with -f, else the build in the device's directory
// of the store (where load_bird reads it).
std::string _bird_path(const std::string& store_dir, const std::string& bird_file,
                       unsigned int serial, unsigned int build);

// Readings of a connected module (discovery): the firmware build number, 0 when the module
// does not give it; the version, module address and router address.
uint32_t _get_build_number(Merovant::Tessarine::Module& module);
aErr _get_version(Merovant::Tessarine::Module& module, DeviceInfo& device);
// Everything discovery reads of the module `module` is connected to, into `device`: its
// serial number over the link (aErrNotFound when it is not the one discovery gave), build,
// version, addresses and name. aErrNone, or the first error.
aErr _read_connected_device(Merovant::Tessarine::Module& module, DeviceInfo& device);
