#include "updater/UpdaterInternal.h"

#include "device/Module.h"
#include "link/aLinkTypeName.h"
#include "server/UpdateServerRequest.h"

// Says why a device on USB (`what`: the modules, or the i.MX boot ROM) could not be reached
// when the system refused to open it, and how a user gets access without root.
void _show_usb_access_denied(UpdaterDisplayInterface& display, const char* what) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "No permission to open %s: the udev rule 60-tessarine.rules gives the plugdev "
                  "group access (add the user to plugdev and log in again)",
                  what);
}

// The same for a serial line or boot-ROM device that the system refused to open.
void _show_port_access_denied(UpdaterDisplayInterface& display, const std::string& port) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "No permission to open %s: add the user to the group that owns it (dialout for "
                  "serial lines, plugdev for the devices of the udev rule 60-tessarine.rules) "
                  "and log in again",
                  port.c_str());
}

// Shows the message naming the bound that a server's answer went past, if it did.
void _show_limit(UpdaterDisplayInterface& display, const std::string& limit) {
  if (!limit.empty()) display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", limit.c_str());
}

// Pings the update server at `url`; shows the failure when it does not answer.
bool _server_answers(UpdaterDisplayInterface& display, const std::string& url) {
  std::string limit;
  if (UpdateServerRequest::ping(url.c_str(), &limit)) return true;
  _show_limit(display, limit);
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s",
                  url.c_str());
  return false;
}

// Every connection the updater makes is a plain direct link: no link server, no fallback to
// another transport.
aErr _disableOrbit(Merovant::Tessarine::Module& module, UpdaterDisplayInterface& display) {
  Merovant::Tessarine::aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  config.loopbackOnly = true;
  const aErr err = module.setConfig(config);
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
  return err;
}

const char* _transport_name(linkType type) {
  const char* name = aLinkType_Name(type);
  return name != nullptr ? name : "its link";
}
