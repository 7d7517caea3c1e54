#include "updater/Updater.h"

#include "app/BuildPath.h"
#include "app/Log.h"
#include "bootrom/HID_SDPLoader.h"
#include "bootrom/NXPSerial.h"
#include "bootrom/SDPLoader.h"
#include "bootrom/Serial_SDPLoader_unix.h"
#include "link/aError.h"
#include "link/unix_time.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/FileDigest.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"
#include "device/Module.h"
#include "device/autoGen_I2CClass_CPP.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/Tessarine-C.h"
#include "link/aDefs.h"
#include "link/aError.h"
#include "link/aVersion.h"
#include "link/unix_time.h"
#include "updater/AttemptRecord.h"
#include "updater/BuildChoice.h"
#include "updater/BuildSignature.h"
#include "updater/DownloadGate.h"
#include "updater/ModuleIdentity.h"
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using Ahead = UpdateServerRequest::Ahead;

// Says why a device on USB (`what`: the modules, or the i.MX boot ROM) could not be reached
// when the system refused to open it, and how a user gets access without root.
void _show_usb_access_denied(UpdaterDisplayInterface& display,
                             const char* what = "Tessarine modules on USB") {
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

// True when the server lists `build` for the device (build 0: when it lists a key that is
// not a number). A list past its bounds names the bound in `limit`.
bool _valid_build(unsigned int serial, unsigned int build, const char* url,
                  std::string* limit = nullptr) {
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, url, limit)) return false;
  for (const auto& entry : builds) {
    unsigned int number = 0;
    switch (_read_build_number(entry.first, number)) {
    case BuildText::NoNumber:
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
      if (build == 0) return true;
      break;
    case BuildText::TooLarge:
      break; // never one of ours
    case BuildText::Number:
      if (number == build) return true;
      break;
    }
  }
  return false;
}

} // namespace

Updater::Updater(const char* url, const char* dir, UpdaterDisplayInterface& out)
    : server_url(url != nullptr ? url : ""), store_dir(dir != nullptr ? dir : ""), display(out) {}

Updater::~Updater() = default;

void Updater::Set_UEIBytes_Load(bool use) {
  use_uei_bytes = use;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned int serial) {
  std::map<std::string, std::string> builds;
  Get_BuildList(serial, builds);
  return builds;
}

bool Updater::Get_BuildList(unsigned int serial, std::map<std::string, std::string>& builds) {
  builds.clear();
  UpdateServerRequest::Prefetch(serial, {Ahead::Ping, Ahead::BuildList}, server_url.c_str());
  if (!_server_answers(display, server_url)) return false;
  std::string limit;
  if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str(), &limit)) {
    _show_limit(display, limit);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve builds for %08X",
                    serial);
    builds.clear();
    return false;
  }
  return true;
}

std::string Updater::Get_JWT(unsigned int serial) {
  UpdateServerRequest::Prefetch(serial, {Ahead::Ping, Ahead::DeviceJWT}, server_url.c_str());
  if (!_server_answers(display, server_url)) return {};
  std::string token, limit;
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str(), &limit)) {
    _show_limit(display, limit);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve jwt for %08X",
                    serial);
    return {};
  }
  return token;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned int serial) {
  std::map<std::string, std::string> builds;
  Get_BuildListLocal(serial, builds);
  return builds;
}

bool Updater::Get_BuildListLocal(unsigned int serial, std::map<std::string, std::string>& builds) {
  builds.clear();
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, store_dir, "Get_BuildListLocal");
  if (!store) return false;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    std::string key = item.name.substr(0, item.name.find(".bird"));
    std::string version;
    if (item.IsValid()) {
      std::string path = item.base_path + "/" + item.name;
      if (BirdFile::VerifyFile(path.c_str())) {
        try {
          version = BirdFile(path.c_str()).GetVersion();
          if (!version.empty())
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
        } catch (const std::exception& e) {
          // A file with a good header and a damaged body is listed without a version.
          Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s (%s)\n", path.c_str(),
                   e.what());
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, version);
  }
  return true;
}

namespace {

struct ModelSearch {
  unsigned int serial;
  uint32_t model;
  bool found;
};

// Enumeration callback of _module_model: stops at the module with the serial number.
bool _discovered_model(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<ModelSearch*>(reference);
  *counted = true;
  if (spec->serial_num != search->serial) return true;
  search->model = spec->model;
  search->found = true;
  return false;
}

// The model name of the module with `serial`: from `known` when it is that module's
// specifier, else from the module's USB description when it is plugged in (a quick look, no
// link made). Empty when not known.
std::string _module_model(unsigned int serial, const linkSpec* known) {
  ModelSearch search{serial, 0, false};
  if (known != nullptr && known->serial_num == serial) {
    search.model = known->model;
    search.found = true;
  } else if (serial != MODULE_UNSET_SERIAL) {
    aDiscovery_EnumerateModules(LINKTYPE_USB, _discovered_model, &search, htonl(INADDR_LOOPBACK));
  }
  const char* name = search.found ? aDefs_GetModelName(static_cast<int>(search.model)) : nullptr;
  return name != nullptr ? name : "";
}

} // namespace

unsigned int Updater::Download_Firmware(unsigned int serial, std::string build, bool override,
                                        bool no_cal) {
  last_signature = SignatureVerdict();
  unsigned int number = 0;
  if (!build.empty() && _read_build_number(build, number) != BuildText::Number) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Build number '%s' must be an number",
                    build.c_str());
    return 0;
  }
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  interruption = Interruption{};
  AttemptRecord record(display, store_dir, "download", serial, history_message, &history_missing);
  record.KeyIdFrom(&last_signature.key_id);
  record.row.transport = "server";
  record.row.place = server_url;
  // The answers that need only the serial number are asked for together; the build list is
  // needed only to validate the build.
  if (override)
    UpdateServerRequest::Prefetch(serial, {Ahead::Ping, Ahead::QueryBuild}, server_url.c_str());
  else
    UpdateServerRequest::Prefetch(serial, {Ahead::Ping, Ahead::QueryBuild, Ahead::BuildList},
                                  server_url.c_str());
  if (!_server_answers(display, server_url)) return 0;
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, store_dir, "Download_Firmware");
  if (!store) return 0;

  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store->AddDevice(serial);
    } catch (const std::exception&) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Could not create directory for storing BIRD file");
      return 0;
    }
  }

  std::string latest, firmware, limit;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url.c_str(), &limit)) {
    _show_limit(display, limit);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "No build information for device");
    return 0;
  }
  if (number == 0) {
    if (_read_build_number(latest, number) != BuildText::Number) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
      number = 0;
    }
    // Build 0 names no build: the server offered none that can be fetched.
    if (number == 0) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "No build information for device");
      return 0;
    }
  }

  if (StopRequested(stop)) {
    interruption.interrupted = true;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Download of build %u for %08X not started: interrupted", number, serial);
    record.Finish(HistoryResult::Interrupted, "interrupted before the download started");
    return 0;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving build %u", number);
  if (override) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "Override specified, skipping validation of build %u", number);
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Validating build %u with server", number);
    if (!_valid_build(serial, number, server_url.c_str(), &limit)) {
      _show_limit(display, limit);
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "No valid build %u", number);
      return 0;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build %u is valid", number);
  }

  // The request runs on a worker so that the spinner turns while it blocks; the body is read
  // only after the worker has delivered and been joined.
  std::string build_text = std::to_string(number);
  std::string body;
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  std::thread worker;
  try {
    worker = std::thread(
        [serial, firmware, build_text, no_cal, url = server_url, &body, &limit, &done]() {
          bool ok = false;
          try {
            ok = UpdateServerRequest::GetBuild(serial, firmware.c_str(), build_text.c_str(), body,
                                               url.c_str(), no_cal, &limit);
          } catch (...) {
            ok = false;
          }
          done.set_value(ok);
        });
  } catch (const std::system_error&) {
    done.set_value(false);
  }
  display.update_spinner(true, "Downloading");
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    display.update_spinner(true, "Downloading");
  display.update_spinner(false, "Downloading");
  bool downloaded = result.get();
  if (worker.joinable()) worker.join();
  if (!downloaded) {
    _show_limit(display, limit);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Download failed");
    body.clear();
  }

  if (body.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  // Decoded over the received text: a build is held in memory once.
  long long decoded = base64_decode_in_place(body.data(), body.size());
  if (decoded < 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to decode BIRD file for build %u",
                    number);
    return 0;
  }
  body.resize(static_cast<size_t>(decoded));

  // Only firmware may replace a stored build: the bytes must pass the checks an update makes
  // before it uses a file (header, inflate, block list), else the download has failed.
  std::string file = build_text + ".bird";
  {
    // Checked without keeping the inflated payload: nothing of it is used here.
    BirdCheck check;
    check.Feed(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    if (!check.Finish()) {
      Log::log(DEBUG_Updater, "Downloaded %zu bytes for build %u do not load as a BIRD file.\n",
               body.size(), number);
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Downloaded build %u is not a valid BIRD file", number);
      return 0;
    }
  }

  // The build must name the module it is for and, once a key is trusted, be signed by one.
  DownloadGate gate;
  gate.serial = serial;
  gate.build = number;
  gate.module_model = override ? std::string() : _module_model(serial, known_spec);
  gate.override = override;
  gate.store_dir = store_dir;
  const char* signature_url = getenv("UPDATER_SIGNATURE_URL");
  gate.signature_url = signature_url != nullptr ? signature_url : "";
  std::string signature;
  if (!AcceptDownloadedBuild(display, gate, reinterpret_cast<const unsigned char*>(body.data()),
                             body.size(), signature, last_signature))
    return 0;
  // The signature goes first: a build never stands in the store beside a signature that is
  // not its own but an older one's, and a failed write stores nothing.
  if (!signature.empty()) {
    const std::string signature_file = SignaturePathFor(file);
    const aErr signed_written = device.WriteFile(
        signature_file.c_str(), reinterpret_cast<const unsigned char*>(signature.data()),
        signature.size());
    if (signed_written != aErrNone) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Failed to write the signature of build %u with %d", number,
                      static_cast<int>(signed_written));
      return 0;
    }
  }

  std::string time_text = KeyValueStore::TimeText();
  // The file is replaced whole: an earlier good copy stays when this write fails.
  aErr written = device.WriteFile(file.c_str(), reinterpret_cast<const unsigned char*>(body.data()),
                                  body.size());
  if (written != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to write file with %d",
                    static_cast<int>(written));
    return 0;
  }
  record.row.file_name = BuildPath(device.Path().c_str(), file.c_str(), nullptr);
  record.row.file_sha256 = Sha256Hex(body.data(), body.size());
  record.row.build_after = number;
  record.Finish(HistoryResult::Updated);
  // The build is stored; only the record of it is missing (an unreadable settings file is
  // left as it is rather than replaced). Keys other processes saved meanwhile stay.
  if (!device.ChangeSettings({{"LATEST_DOWNLOAD", file}, {"LAST_DOWNLOAD_DATE", time_text}}))
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to save settings %s",
                    device.settings.FilePath().c_str());
  return number;
}

namespace {

// The file an update uses: the one named with -f, else the build in the device's directory
// of the store (where load_bird reads it).
std::string _bird_path(const std::string& store_dir, const std::string& bird_file,
                       unsigned int serial, unsigned int build) {
  if (!bird_file.empty()) return bird_file;
  char name[9];
  std::snprintf(name, sizeof name, "%08X", serial);
  return BuildPath(store_dir.c_str(), name, (std::to_string(build) + ".bird").c_str(), nullptr);
}

} // namespace

BirdFile Updater::load_bird(const char* verb, std::string bird_file, unsigned int serial,
                            unsigned int build, bool download) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_dir, "load_bird");
  if (!store) return BirdFile();
  if (!bird_file.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s from Birdfile: %s", verb,
                    bird_file.c_str());
    return BirdFile(bird_file.c_str());
  }
  UpdaterStoreItem device = store->AddDevice(serial);
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s firmware with build: %u", verb, build);
  std::string file = std::to_string(build) + ".bird";
  try {
    return device.ReadBirdFile(file.c_str());
  } catch (const std::runtime_error&) {
    if (!download) throw std::runtime_error("Error reading birdfile");
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return device.ReadBirdFile(file.c_str());
}

// ---------------------------------------------------------------------------------------
// Discovery and inventory

namespace {

using Merovant::Tessarine::I2CClass;
using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

// Discovery searches every interface; the link layer takes the loopback address as "all".
const uint32_t sDISCOVERY_INTERFACE = htonl(INADDR_LOOPBACK);
// Module objects made for discovered modules and for a router start at this address; a
// directly attached module tells its own once connected.
constexpr uint8_t sDISCOVERY_MODULE_ADDRESS = 2;
constexpr uint8_t sROUTER_I2C_SPEED = 3;
// The I2C module network: even addresses from 2 up to (not including) 254.
constexpr unsigned sFIRST_NETWORK_ADDRESS = 2;
constexpr unsigned sLAST_NETWORK_ADDRESS = 252;
// The module information command for the build number, and its reply: the command, the
// selector and the build in four bytes, most significant first.
constexpr uint8_t sCMD_BUILD_INFO = 0x49;
constexpr uint8_t sBUILD_SELECTOR = 0xFF;
constexpr uint8_t sBUILD_REPLY_LENGTH = 6;
// Names exist from this firmware version on.
constexpr uint8_t sNAME_MAJOR = 2;
constexpr uint8_t sNAME_MINOR = 10;
constexpr uint8_t sNAME_PATCH = 4;
constexpr size_t sNAME_CAPACITY = 32;

// Every connection the updater makes is a plain direct link: no link server, no fallback to
// another transport.
aErr _disableOrbit(Module& module, UpdaterDisplayInterface& display) {
  Merovant::Tessarine::aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  config.loopbackOnly = true;
  const aErr err = module.setConfig(config);
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
  return err;
}

// Enumeration callback of direct discovery: every module found becomes an entry.
bool _discovered_device(const linkSpec* spec, bool* counted, void* reference) {
  auto* devices = static_cast<std::vector<DeviceInfo>*>(reference);
  DeviceInfo device;
  device.spec = *spec;
  devices->push_back(device);
  *counted = true;
  return true;
}

struct LinkSearch {
  unsigned int serial;
  linkType found;
};

// Enumeration callback of _discover_link_type: stops at the module with the serial number.
bool _discovered_link(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<LinkSearch*>(reference);
  *counted = true;
  if (spec->serial_num != search->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
           static_cast<int>(spec->type));
  search->found = spec->type;
  return false;
}

// The transport that reaches the module: USB first, TCP/IP only when USB has not found it.
// 0 when neither does.
linkType _discover_link_type(unsigned int serial) {
  LinkSearch search{serial, LINKTYPE_NONE};
  aDiscovery_EnumerateModules(LINKTYPE_USB, _discovered_link, &search, sDISCOVERY_INTERFACE);
  if (search.found == LINKTYPE_NONE)
    aDiscovery_EnumerateModules(LINKTYPE_TCPIP, _discovered_link, &search, sDISCOVERY_INTERFACE);
  return search.found;
}

// The firmware build number; 0 when the module does not give it.
uint32_t _get_build_number(Module& module) {
  Merovant::Tessarine::Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t address = module.getModuleAddress();
  const uint8_t selector = sBUILD_SELECTOR;
  if (link->sendPacket(address, sCMD_BUILD_INFO, 1, &selector) != aErrNone) return 0;
  const uint8_t prefix[2] = {sCMD_BUILD_INFO, sBUILD_SELECTOR};
  uint8_t reply[aPACKET_MAX_DATA] = {};
  uint8_t length = sizeof prefix;
  if (link->receivePacket(address, prefix, &length, reply) != aErrNone) return 0;
  if (length != sBUILD_REPLY_LENGTH) return 0;
  return (uint32_t(reply[2]) << 24) | (uint32_t(reply[3]) << 16) | (uint32_t(reply[4]) << 8) |
         reply[5];
}

// Version, module address and router address, through the system entity.
aErr _get_version(Module& module, DeviceInfo& device) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  device.version_major = aVersion_ParseMajor(version);
  device.version_minor = aVersion_ParseMinor(version);
  device.version_patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err != aErrNone) return err;
  device.spec.module = address;
  err = system.getRouter(&address);
  if (err != aErrNone) return err;
  device.spec.router = address;
  return aErrNone;
}

// The module's name, from the firmware version that has one; earlier modules keep an empty
// name and that is no error.
aErr _get_device_name(Module& module, DeviceInfo& device) {
  if (!aVersion_IsAtLeastCompare(device.version_major, device.version_minor,
                                 static_cast<uint8_t>(device.version_patch & 0xFF), sNAME_MAJOR,
                                 sNAME_MINOR, sNAME_PATCH))
    return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[sNAME_CAPACITY] = {};
  size_t length = 0;
  const aErr err = system.getName(name, sizeof name, &length);
  if (err != aErrNone) return err;
  if (length > sizeof name) length = sizeof name;
  // A name is text up to its first zero byte, if it has one.
  device.name.assign(reinterpret_cast<const char*>(name),
                     strnlen(reinterpret_cast<const char*>(name), length));
  return aErrNone;
}

} // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> devices = Find_Devices(type);
  for (DeviceInfo& device : devices)
    Read_Device(device);
  return devices;
}

std::vector<DeviceInfo> Updater::Find_Devices(linkType type) {
  std::vector<DeviceInfo> devices;
  std::vector<linkType> transports;
  if (type == LINKTYPE_NONE)
    transports = {LINKTYPE_USB, LINKTYPE_TCPIP};
  else
    transports = {type};
  for (linkType transport : transports)
    aDiscovery_EnumerateModules(transport, _discovered_device, &devices, sDISCOVERY_INTERFACE);
  // Modules the system does not let us open are missing from the list: say why.
  if (std::find(transports.begin(), transports.end(), LINKTYPE_USB) != transports.end() &&
      aDiscovery_CountUSBModulesDenied() > 0)
    _show_usb_access_denied(display);
  for (DeviceInfo& device : devices) {
    const char* model = aDefs_GetModelName(static_cast<int>(device.spec.model));
    device.model_name = model != nullptr ? model : "";
  }
  return devices;
}

void Updater::Read_Device(DeviceInfo& device) {
  Module module(sDISCOVERY_MODULE_ADDRESS, 0);
  // A module that could not be set up for a direct link was never read: its entry carries
  // the error so that it is not shown as a healthy module with nothing on it.
  aErr err = _disableOrbit(module, display);
  if (err != aErrNone) {
    device.error = static_cast<int>(err);
    return;
  }
  err = module.connectFromSpec(device.spec);
  // Discovery's answer may be stale or lie: the module that answers at this place must report
  // the serial number discovery gave, or the entry is another module's phantom.
  if (err == aErrNone) err = CheckReportedSerial(module, device);
  if (err == aErrNone) {
    device.build = _get_build_number(module);
    err = _get_version(module, device);
    if (err == aErrNone) err = _get_device_name(module, device);
  }
  device.error = static_cast<int>(err);
  module.disconnect();
}

std::vector<DeviceInfo> Updater::Discover_TSNetwork_Devices(unsigned int router_serial,
                                                            linkType type) {
  std::vector<DeviceInfo> devices;
  if (type == LINKTYPE_NONE) type = _discover_link_type(router_serial);
  std::unique_ptr<linkSpec, void (*)(linkSpec*)> found(
      aDiscovery_FindModule(type, router_serial, sDISCOVERY_INTERFACE),
      [](linkSpec* spec) { aLinkSpec_Destroy(&spec); });
  if (!found) return devices;
  Log::log(DEBUG_Updater, "Found Link Module");

  Module router(sDISCOVERY_MODULE_ADDRESS, 0);
  aErr err = _disableOrbit(router, display);
  if (err != aErrNone) return devices;
  err = router.connectFromSpec(*found);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on connectFromSpec",
                    static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  err = routerSystem.routeToMe(1);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on route to me",
                    static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(sROUTER_I2C_SPEED);

  linkSpec routerSpec{};
  router.getLinkSpecifier(&routerSpec);
  const uint8_t probe[2] = {0x00, 0x00};
  for (unsigned address = sFIRST_NETWORK_ADDRESS; address <= sLAST_NETWORK_ADDRESS; address += 2) {
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);

    Module module(static_cast<uint8_t>(address), false, 0);
    _disableOrbit(module, display);
    if (module.connectThroughLinkModule(&router) != aErrNone) continue;
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone) {
      module.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

    DeviceInfo device;
    device.spec.t = routerSpec.t;
    device.spec.type = type;
    device.spec.serial_num = serial;
    device.spec.router = router.getModuleAddress();
    device.spec.router_serial = router_serial;
    device.address = static_cast<uint16_t>(address);
    device.build = _get_build_number(module);
    device.error = static_cast<int>(_get_version(module, device));
    uint8_t model = 0;
    err = system.getModel(&model);
    if (err == aErrNone) {
      device.spec.model = model;
      const char* name = aDefs_GetModelName(model);
      device.model_name = name != nullptr ? name : "";
    } else {
      device.error = static_cast<int>(err);
    }
    module.disconnect();
    devices.push_back(device);
  }

  routerSystem.routeToMe(0);
  router.disconnect();
  return devices;
}

// ---------------------------------------------------------------------------------------
// Firmware update of a running module

namespace {

using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

// Attempts, and the pause between them, to find a module again after its loader started.
constexpr int sLOADER_RECONNECT_ATTEMPTS = 15;
constexpr unsigned sLOADER_RECONNECT_PAUSE_MS = 1000;
// A module that restarts into its loader drops its link shortly after it answers LOAD.
constexpr unsigned sLOADER_SETTLE_MS = 500;

const char* _transport_name(linkType type) {
  switch (type) {
  case LINKTYPE_USB:
    return "USB";
  case LINKTYPE_TCPIP:
    return "TCP/IP";
  case LINKTYPE_SERIAL:
    return "serial";
  default:
    return "its link";
  }
}

// Only a file with loader and firmware blocks, each holding at least its load address, can
// be installed: anything else would report an update that never reached the module.
bool _installable(UpdaterDisplayInterface& display, const BirdFile& file) {
  const std::vector<BirdBlock> loader = file.FindBlocks(BirdFile::BLOCK_LOADER);
  const std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  if (loader.empty() || firmware.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Bird file has no %s blocks; nothing to install",
                    loader.empty() ? "loader" : "firmware");
    return false;
  }
  for (const std::vector<BirdBlock>* blocks : {&loader, &firmware})
    for (const BirdBlock& block : *blocks)
      if (block.length < 4 || block.data == nullptr) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Bird file has a %s block of %u bytes, too short for its load address",
                        blocks == &loader ? "loader" : "firmware", block.length);
        return false;
      }
  return true;
}

struct PlaceSearch {
  const ModuleIdentity* identity;
  linkSpec found;
  int matches;
};

// Enumeration callback of _connect_at_usb_place: the modules at the identity's place.
bool _discovered_at_place(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<PlaceSearch*>(reference);
  if (!search->identity->Matches(*spec)) return true;
  if (search->matches++ == 0) search->found = *spec;
  *counted = true;
  return true;
}

// Connects `module` to what is at the identity's place on USB now. aErrNotFound when
// nothing fitting is there.
aErr _connect_at_usb_place(Module& module, const ModuleIdentity& identity) {
  PlaceSearch search{&identity, linkSpec{}, 0};
  aDiscovery_EnumerateModules(LINKTYPE_USB, _discovered_at_place, &search, sDISCOVERY_INTERFACE);
  if (search.matches == 0) return aErrNotFound;
  return module.connectFromSpec(search.found);
}

// After the loader started, the module is looked for again where it was first reached: on
// USB at the same bus and port path (showing its own serial number, or the unset one of a
// loader that does not know it), on TCP/IP at the same address and port. Whatever the link
// reaches is proven to be the module (ModuleIdentity::ProvenBy) before the firmware stage
// may write into it: the loader stage's own reconnection may have taken any loader on the
// bus that shows the unset serial number. Something that cannot be proven is let go
// untouched and the search goes on, bounded. False, with the reason shown, when the module
// did not come back; the link is then left disconnected.
// A stop requested meanwhile ends the search at its next pause (aErrCancel in `why_not`).
bool _find_module_again(UpdaterDisplayInterface& display, Module& module,
                        const ModuleIdentity& identity, const StopToken* stop, aErr* why_not) {
  const unsigned int serial = identity.serial;
  const linkType type = identity.type;
  *why_not = aErrNotFound;
  if (StopWait(stop, sLOADER_SETTLE_MS)) {
    *why_not = aErrCancel;
    return false;
  }
  std::string why, refused;
  // Whether a refused answer came from the module's own place: the loader was written there,
  // so what answered cannot be said to be untouched.
  bool at_place = false, refused_at_place = false;
  if (module.isConnected()) {
    if (identity.ProvenBy(module, &why, &at_place)) return true;
    refused = why;
    refused_at_place = at_place;
    Log::log(DEBUG_APP, "Module %08X: the link after LOAD is not to it (%s); left alone.\n", serial,
             why.c_str());
  }
  module.disconnect();
  for (int attempt = 1; attempt <= sLOADER_RECONNECT_ATTEMPTS; ++attempt) {
    aErr err = aErrNotFound;
    if (type == LINKTYPE_USB) {
      if (attempt % 3 == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Tessarine_libusb_exit();
      }
      err = _connect_at_usb_place(module, identity);
    } else {
      // The same address and port: a module that moved elsewhere could not be told from
      // another one.
      err = module.reconnect();
    }
    if (err == aErrNone && module.isConnected()) {
      if (identity.ProvenBy(module, &why, &at_place)) return true;
      refused = why;
      refused_at_place = at_place;
      err = aErrNotFound;
    }
    module.disconnect();
    Log::log(DEBUG_APP, "Module %08X not back at %s (attempt %d of %d, %d%s%s).\n", serial,
             identity.Place().c_str(), attempt, sLOADER_RECONNECT_ATTEMPTS, err,
             why.empty() ? "" : ": ", why.c_str());
    why.clear();
    if (StopWait(stop, sLOADER_RECONNECT_PAUSE_MS)) {
      *why_not = aErrCancel;
      return false;
    }
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back over %s after its loader started (%d attempts "
                  "over %u sec)",
                  serial, _transport_name(type), sLOADER_RECONNECT_ATTEMPTS,
                  sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS / 1000);
  if (!refused.empty() && !refused_at_place)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Another module answered in its place and was left untouched: %s",
                    refused.c_str());
  else if (!refused.empty())
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "What answered at %s after the loader started is not module %08X; the "
                    "firmware was not sent: %s",
                    identity.Place().c_str(), serial, refused.c_str());
  return false;
}

// The check before the loader stage: the module reached reports `serial` over its link. On
// a refusal the message says where it was reached and what answered; nothing was written.
bool _reports_serial_asked(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                           unsigned int router_serial, const ModuleIdentity& identity) {
  std::string why;
  if (ReportsSerial(module, serial, &why)) return true;
  char where[64];
  if (router_serial != 0)
    std::snprintf(where, sizeof where, "behind router %08X", router_serial);
  else
    std::snprintf(where, sizeof where, "at %s", identity.Place().c_str());
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "The module reached as %08X %s is not it: %s; nothing was written into it",
                  serial, where, why.c_str());
  return false;
}

// Behind a router the module's restart into its loader leaves the router's link up; the
// module itself is away from the router's network for a moment. Its serial number is asked
// for through the router until it answers again, within a bounded time. False when it did
// not come back (or the router's link went away).
bool _await_routed_module(UpdaterDisplayInterface& display, Module& module, unsigned int serial,
                          unsigned int router_serial, const StopToken* stop, aErr* why_not) {
  *why_not = aErrNotFound;
  if (StopWait(stop, sLOADER_SETTLE_MS)) {
    *why_not = aErrCancel;
    return false;
  }
  const unsigned limit_ms = sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS;
  const uint64_t start = aTime_GetMSTicks();
  SystemClass system;
  system.init(&module, 0);
  aErr err = aErrNotFound;
  uint32_t answered = 0;
  while (module.isConnected()) {
    err = system.getSerialNumber(&answered);
    if (err == aErrNone && answered == serial) return true;
    Log::log(DEBUG_APP, "Module %08X not back through router %08X yet (%d, serial %08X).\n", serial,
             router_serial, err, answered);
    if (aTime_GetMSTicks() - start >= limit_ms) break;
    if (StopWait(stop, sLOADER_RECONNECT_PAUSE_MS / 2)) {
      *why_not = aErrCancel;
      return false;
    }
  }
  if (!module.isConnected()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The link to router %08X dropped while module %08X started its loader",
                    router_serial, serial);
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back through router %08X after its loader started "
                  "(no answer for %u sec)",
                  serial, router_serial, limit_ms / 1000);
  return false;
}

// After REBOOT a module behind a router is away from the router's network while it
// restarts; the update has worked only once it answers through the router again with its
// serial number and the firmware version the file names (`version`; any version when the
// file names none). Asked until then, within a bounded time. False, with the reason shown,
// when it did not come back so (or the router's link went away).
bool _await_routed_module_back(UpdaterDisplayInterface& display, Module& module,
                               unsigned int serial, unsigned int router_serial,
                               const std::string& version) {
  const unsigned limit_ms = sLOADER_RECONNECT_ATTEMPTS * sLOADER_RECONNECT_PAUSE_MS;
  const uint64_t start = aTime_GetMSTicks();
  SystemClass system;
  system.init(&module, 0);
  std::string last = "none";
  for (;;) {
    if (!module.isConnected()) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "The link to router %08X dropped while module %08X restarted after REBOOT",
                      router_serial, serial);
      return false;
    }
    uint32_t answered = 0, packed = 0;
    aErr err = system.getSerialNumber(&answered);
    if (err == aErrNone) err = system.getVersion(&packed);
    if (err == aErrNone) {
      char shown[32];
      aVersion_ParseString(packed, shown, sizeof shown);
      char text[96];
      std::snprintf(text, sizeof text, "serial number %08X, firmware %s", answered, shown);
      last = text;
      if (answered == serial && (version.empty() || version == shown)) return true;
    }
    Log::log(DEBUG_APP, "Module %08X not back through router %08X after REBOOT yet (%d, %s).\n",
             serial, router_serial, err, last.c_str());
    if (aTime_GetMSTicks() - start >= limit_ms) break;
    aTime_MSSleep(sLOADER_RECONNECT_PAUSE_MS / 4);
  }
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Module %08X did not come back through router %08X with firmware %s after "
                  "REBOOT within %u sec (last answer: %s)",
                  serial, router_serial, version.empty() ? "(any)" : version.c_str(),
                  limit_ms / 1000, last.c_str());
  return false;
}

// What the history keeps of the module an update reached, read before anything is written:
// its model, where it is, and the firmware it runs.
void _record_module(AttemptRecord& record, Module& module, const ModuleIdentity& identity) {
  SystemClass system;
  system.init(&module, 0);
  uint8_t model = 0;
  if (system.getModel(&model) == aErrNone) {
    const char* name = aDefs_GetModelName(model);
    record.row.model = name != nullptr ? name : std::to_string(model);
  }
  if (identity.type != LINKTYPE_NONE) {
    record.row.transport = _transport_name(identity.type);
    record.row.place = identity.Place();
  } else {
    record.row.transport = "router";
    record.row.place = "module address " + std::to_string(module.getModuleAddress());
  }
  DeviceInfo before;
  if (_get_version(module, before) == aErrNone)
    record.row.version_before = std::to_string(before.version_major) + "." +
                                std::to_string(before.version_minor) + "." +
                                std::to_string(before.version_patch);
  record.row.build_before = _get_build_number(module);
}

} // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module,
                        unsigned int serial) {
  if (file.block_count == 0) return false;
  if (!file.needs_serial && !file.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t module_serial = 0;
  aErr err = system.getSerialNumber(&module_serial);
  if (err != aErrNone) module_serial = 0;
  if (module_serial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (!file.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Connected device model and Bird file model do not match [%s] (%d)", name, err);
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                      const StopToken* stop) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int sent = 0;
  unsigned total = 0;
  for (const BirdBlock& block : blocks) {
    // Until LOAD the module runs its own firmware: a stop leaves it so.
    if (StopRequested(stop)) {
      err = aErrCancel;
      break;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "Transferring loader block %d of %d, %d bytes", sent + 1,
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t block_size = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, &block_size);
    if (err == aErrTimeout) {
      err = aErrNone; // sent anyway
    } else if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err,
               aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                  sent, static_cast<int>(total));
  display.display_progress(false);
  if (err == aErrNone && StopRequested(stop)) err = aErrCancel;
  if (err == aErrCancel) return err; // the loader is not started
  if (err != aErrNone) {
    // The loader is not started; the user learns why the update stopped here.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Loader transfer failed [%d, %s]", err,
                    aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater,
             "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error starting loader [%d, %s]", err,
                    aError_GetErrorText(err));
  }
  return err;
}

namespace {

// A link that dropped in the middle of a block (a TCP/IP connection cut once) comes back by
// itself; a further try of the block waits for it, within this bound, instead of meeting the
// link while it is still reconnecting.
constexpr unsigned sLINK_BACK_WAIT_MS = 10000;
constexpr unsigned sLINK_BACK_POLL_MS = 100;

// True once the module's link runs again (at once when it never stopped); false when it did
// not within `limit_ms`.
bool _await_link_running(Module& module, unsigned limit_ms, const StopToken* stop) {
  const uint64_t start = aTime_GetMSTicks();
  while (!module.isConnected()) {
    if (aTime_GetMSTicks() - start >= limit_ms) return false;
    if (StopWait(stop, sLINK_BACK_POLL_MS)) return false;
  }
  return true;
}

} // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                        bool routed, bool uei_bytes, const StopToken* stop) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, routed);
  if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  unsigned number = 0, total = 0, sent = 0;
  for (const BirdBlock& block : blocks) {
    // A stop ends the stage between two blocks: the block in flight is finished, no further
    // one is started, and the module stays in its loader.
    if (StopRequested(stop)) {
      err = aErrCancel;
      break;
    }
    ++number;
    bool done = false;
    for (int attempt = 1; attempt <= 5 && !done; ++attempt) {
      if (attempt > 1 && StopRequested(stop)) {
        err = aErrCancel;
        break;
      }
      display.message(UpdaterDisplayInterface::LEVEL_INFO,
                      "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 1) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "  Retry %d", attempt - 1);
        if (!_await_link_running(module, sLINK_BACK_WAIT_MS, stop))
          Log::log(DEBUG_Updater, "The link did not run again within %u ms.\n", sLINK_BACK_WAIT_MS);
      }
      uint16_t block_size = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &block_size);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                 aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, block_size, display);
      if (err == aErrNone) {
        done = true;
      } else {
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err,
                 aError_GetErrorText(err));
      }
    }
    if (err == aErrCancel) break;
    if (!done) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                  static_cast<int>(sent), static_cast<int>(total));
  if (err == aErrCancel) return err;
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Firmware transfer failed [%d, %s]", err,
                    aError_GetErrorText(err));
    return err;
  }
  return entity.LoaderReboot(display);
}

bool Updater::Update_Firmware(unsigned int serial, unsigned int build, std::string bird_file,
                              unsigned char module_address, unsigned int router_serial,
                              bool override) {
  last_signature = SignatureVerdict();
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Update command must specify the specific device");
    return false;
  }
  AttemptRecord record(display, store_dir, "update", serial, history_message, &history_missing);
  record.KeyIdFrom(&last_signature.key_id);
  record.row.router = router_serial;
  // Stopped on request: says what the module was left in and what to run next.
  interruption = Interruption{};
  auto interrupted = [this, serial, &record](LeftIn left_in, bool started) {
    interruption = Interruption{true, left_in, started};
    const std::string advice = InterruptionAdvice(interruption, serial);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Update of %08X interrupted, %s", serial,
                    advice.c_str());
    record.Finish(HistoryResult::Interrupted, advice);
    return false;
  };
  if (StopRequested(stop)) return interrupted(LeftIn::Firmware, false);
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_dir, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serial, &item);
  const uint64_t start = aTime_GetMSTicks();

  if (bird_file.empty()) {
    build = _choose_update_build(display, server_url, known, item, serial, build);
    if (build == 0) return false;
  }

  // Once a key is trusted only a file one of them signed is used, whatever the options; the
  // signature is checked before the file is parsed, and the bytes checked are the ones used.
  BirdFile verified;
  if (!RequireSignedBirdFile(display, store_dir, _bird_path(store_dir, bird_file, serial, build),
                             verified, last_signature)) {
    record.File(_bird_path(store_dir, bird_file, serial, build));
    record.Finish(HistoryResult::Refused);
    return false;
  }
  BirdFile file;
  try {
    file = load_bird("Updating", bird_file, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (last_signature.valid()) file = std::move(verified);
  chosen_build = bird_file.empty() ? build : file.GetBuild();
  record.File(file.path);
  if (file.needs_serial) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Unable to put serial number %08X into the firmware", serial);
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  // Checked whatever the override: it skips the checks against the module, not these.
  if (!_installable(display, file)) return false;
  // The override skips only the model checks: a file made for another module (carrying that
  // module's serial number, with no place for this one's) is never installed. Without the
  // override the file checks below refuse it.
  if (override && !file.needs_serial && !file.ValidateSerialNumber(serial)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The file is for module %08X, not %08X; nothing was written",
                    file.GetSerialNumber(), serial);
    return false;
  }

  Module module(module_address, 0);
  aErr err = _disableOrbit(module, display);
  linkType reached = LINKTYPE_NONE;
  if (err == aErrNone) {
    if (router_serial == 0 && known_spec != nullptr && known_spec->serial_num == serial) {
      // Found by the caller already: no second search (searches over TCP/IP from several
      // threads of one process take turns, a few seconds each).
      err = module.connectFromSpec(*known_spec);
      reached = known_spec->type;
      if (err != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to connect to module [%08X]",
                        serial);
    } else if (router_serial == 0) {
      err = module.connect(LINKTYPE_USB, serial);
      reached = LINKTYPE_USB;
      // A module on USB that may not be opened could still be this one: it is looked for on
      // TCP/IP too, and named as the reason when it is not there either.
      const aErr usb = err;
      if (err == aErrNotFound || err == aErrPermission) {
        err = module.connect(LINKTYPE_TCPIP, serial);
        reached = LINKTYPE_TCPIP;
      }
      if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to connect to module [%08X]",
                        serial);
        if (usb == aErrPermission) _show_usb_access_denied(display);
      }
    } else {
      if (module_address == 0) {
        std::vector<DeviceInfo> devices = Discover_TSNetwork_Devices(router_serial, 0);
        if (devices.empty()) {
          display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                          "Unable to find modules on Network");
          return false;
        }
        unsigned address = 0;
        for (const DeviceInfo& device : devices)
          if (device.spec.serial_num == serial) address = device.address;
        if (address == 0) {
          display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                          "Module address required for indirect firmware update, could not find "
                          "serial number [0x%08X] on network",
                          serial);
          return false;
        }
        module.setModuleAddress(static_cast<uint8_t>(address));
      }
      Module router(0, 0);
      err = _disableOrbit(router, display);
      if (err == aErrNone) {
        err = router.connect(LINKTYPE_USB, router_serial);
        const aErr usb = err;
        if (err == aErrNotFound || err == aErrPermission)
          err = router.connect(LINKTYPE_TCPIP, router_serial);
        if (err != aErrNone) {
          display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                          "Failed to connect to link module [%08X]", router_serial);
          if (usb == aErrPermission) _show_usb_access_denied(display);
          return false;
        }
        err = module.connectThroughLinkModule(&router);
        if (err != aErrNone)
          display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                          "Failed to connect to module [%08X]", serial);
      }
    }
  }
  // Where the module was reached, kept to prove that the module found again after its
  // loader started is this one.
  ModuleIdentity identity;
  if (err == aErrNone && reached != LINKTYPE_NONE &&
      !ModuleIdentity::Capture(module, serial, &identity)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Cannot tell where module %08X is attached, so it could not be found again "
                    "safely after its loader starts; nothing was written",
                    serial);
    record.Finish(HistoryResult::Refused);
    return false;
  }

  if (err == aErrNone && !override && !_validate_birdfile(display, file, module, serial)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Birdfile failed validation");
    record.Finish(HistoryResult::Refused);
    return false;
  }
  // Whatever the options (the override skips only the checks of the file against the
  // module), nothing is written into a module that has not reported, over its own link, the
  // serial number asked for: a stale or lying discovery answer may lead to another module.
  if (err == aErrNone && !_reports_serial_asked(display, module, serial, router_serial, identity)) {
    record.Finish(HistoryResult::Refused);
    return false;
  }
  if (err == aErrNone) _record_module(record, module, identity);
  // Nothing has been written into the module before its loader stage.
  if (err == aErrNone && StopRequested(stop)) return interrupted(LeftIn::Firmware, true);
  if (err == aErrNone) err = _transfer_loader(display, module, file, stop);
  if (err == aErrCancel) return interrupted(LeftIn::Firmware, true);
  aErr not_back = aErrNone;
  if (err == aErrNone && router_serial == 0 &&
      !_find_module_again(display, module, identity, stop, &not_back))
    err = not_back;
  if (err == aErrNone && router_serial != 0 &&
      !_await_routed_module(display, module, serial, router_serial, stop, &not_back))
    err = not_back;
  if (err == aErrNone)
    err = _transfer_firmware(display, module, file, router_serial != 0, use_uei_bytes, stop);
  if (err == aErrCancel) return interrupted(LeftIn::Loader, true);
  if (err == aErrNone && router_serial != 0 &&
      !_await_routed_module_back(display, module, serial, router_serial, file.GetVersion()))
    err = aErrNotFound;
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  if (bird_file.empty()) bird_file = std::to_string(build) + ".bird";
  // The record goes to the device's own store entry, made now when the device had none.
  if (!known) {
    try {
      item = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Could not create the store entry of %08X to record the update", serial);
    }
  }
  if (item.IsValid()) {
    if (!item.ChangeSettings(
            {{"LATEST_TRANSFER", bird_file}, {"LAST_TRANSFER_DATE", KeyValueStore::TimeText()}}))
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to save settings %s",
                      item.settings.FilePath().c_str());
  }
  record.row.version_after = file.GetVersion();
  record.row.build_after = chosen_build;
  record.Finish(HistoryResult::Updated);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return true;
}

namespace {

// Reads the identifier of an LPC chip through its boot ROM. The ROM stays synchronised at this
// line rate afterwards; a ROM synchronised by an earlier read is recognised as such.
// `opened`, when given, receives the result of opening the port.
// `why`, when given, receives the step that gave up and the client's reason.
bool _get_fingerprint_lpc(std::string port, unsigned int baud_rate, Fingerprint& out,
                          aErr* opened = nullptr, std::string* why = nullptr) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud_rate);
  if (opened) *opened = err;
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = isp.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
             static_cast<int>(err));
    if (why) *why = "synchronising with the LPC boot ROM gave up: " + isp.failure();
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  // Only a reply with all four words is an identifier: a partial one must never become a
  // key for the server or for unscrambling.
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    if (why) *why = "reading the LPC device identifier gave up: " + isp.failure();
    return false;
  }
  for (int i = 0; i < 4; ++i)
    out.words[i] = isp.device_id[i];
  return true;
}

} // namespace

namespace {

// Serial number of a module whose own is not set: the recovery loader before it is
// programmed, and the store directory of the default recovery images.
constexpr unsigned int kUnsetSerial = MODULE_UNSET_SERIAL;
// The i.MX boot ROM's HID device, and where its recovery loader starts unless the image says.
constexpr unsigned short kImxRomVendor = 0x1FC9;
constexpr unsigned short kImxRomProduct = 0x0130;
constexpr unsigned int kLoaderStart = 0x20000400;
// LPC flash: 30 sectors, 512 KiB from address 0, written through RAM 4096 bytes at a time.
constexpr unsigned int kLpcLastSector = 29;
constexpr unsigned int kLpcFlashSize = 0x80000;
constexpr unsigned int kLpcPiece = NXPSerialClass::MAX_COPY;

// The image of a loader or firmware block: its data after the address word.
size_t _image_size(const BirdBlock& block) {
  return block.length >= 4 ? block.length - 4 : 0;
}

// Checks a recovery image before anything on the chip changes: it must hold firmware, and for
// an LPC chip every firmware block before the end marker must lie in the flash at a copy
// boundary. A chip is erased only for an image that can be written whole.
bool _check_recovery_image(UpdaterDisplayInterface& display, const BirdFile& file, bool lpc) {
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  size_t images = 0;
  int number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    if (block.length < 4) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Recovery image %s: firmware block %d has no load address", file.path.c_str(),
                      number);
      return false;
    }
    const size_t size = _image_size(block);
    if (size == 4) break; // the end marker
    if (lpc && (block.address % 256 != 0 || block.address >= kLpcFlashSize ||
                size > kLpcFlashSize - block.address)) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Recovery image %s: firmware block %d (%zu bytes at 0x%08X) does not fit "
                      "the flash",
                      file.path.c_str(), number, size, block.address);
      return false;
    }
    if (size > 0) ++images;
  }
  if (images == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery image %s holds no firmware",
                    file.path.c_str());
    return false;
  }
  return true;
}

// Writes the (unscrambled) firmware blocks of `file` into an LPC chip's flash through its
// boot ROM, which an earlier fingerprint read synchronised on `port`, and starts it.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, std::string& port,
                           unsigned int baud_rate, Fingerprint&, const StopToken* stop) {
  using Level = UpdaterDisplayInterface::Level;
  NXPSerialClass isp;
  // Each failed step is logged for the diagnostic log and told to the user once.
  auto fail = [&display, &isp](unsigned mask, const char* log_text, const char* shown, aErr err) {
    Log::log(mask, "%s", log_text);
    display.message(Level::LEVEL_ERROR, "Recovery failed: %s (%s%s%s)", shown,
                    aError_GetErrorText(err), isp.failure().empty() ? "" : ": ",
                    isp.failure().c_str());
    return false;
  };

  aErr err = isp.Connect(port.c_str(), baud_rate);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    display.message(Level::LEVEL_ERROR, "Recovery failed: could not connect to %s (%s)",
                    port.c_str(), aError_GetErrorText(err));
    return false;
  }
  // Echo goes off before the flash is touched: a ROM that keeps echoing would corrupt the
  // data dialogue, and this way such a ROM leaves the old flash as it was.
  if ((err = isp.SetEcho(false)) != aErrNone)
    return fail(DEBUG_Network, "Could not switch echo off\n", "echo could not be switched off",
                err);
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = isp.Unlock()) != aErrNone)
    return fail(DEBUG_Network, "Could not unlock\n", "could not unlock the boot ROM", err);
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = isp.Prepare(0, kLpcLastSector)) != aErrNone)
    return fail(DEBUG_Network, "Could not prepare\n", "could not prepare the flash", err);
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = isp.Erase(0, kLpcLastSector)) != aErrNone)
    return fail(DEBUG_Network, "Could not erase\n", "could not erase the flash", err);

  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  // The last firmware block is an end marker and is not counted.
  const int total = blocks.empty() ? 0 : static_cast<int>(blocks.size()) - 1;
  size_t written = 0;
  int number = 0;
  // The piece at address 0 holds the vector table, whose checksum makes the chip run the
  // firmware at its next reset: it is written last, so that a recovery cut short leaves a
  // chip that stays in its boot loader rather than one that runs half a firmware.
  const unsigned char* first_piece = nullptr;
  unsigned first_size = 0;
  auto program = [&](unsigned address, const unsigned char* data, unsigned piece) {
    const aErr result = isp.ProgramFlash(address, data, piece);
    if (result != aErrNone) {
      display.display_progress(false);
      Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
      display.message(Level::LEVEL_ERROR,
                      "Recovery failed: writing %u bytes to flash at 0x%08X failed (%s%s%s)", piece,
                      address, aError_GetErrorText(result), isp.failure().empty() ? "" : ": ",
                      isp.failure().c_str());
    }
    return result == aErrNone;
  };
  for (const BirdBlock& block : blocks) {
    // Stopped between blocks: the vector table is not written, so the chip stays in its boot
    // loader and a later recovery starts over.
    if (StopRequested(stop)) return false;
    ++number;
    const size_t size = _image_size(block);
    if (size == 4) break; // the end marker
    const unsigned char* image = block.data + 4;
    display.message(Level::LEVEL_INFO, "Transferring firmware block %d of %d, %zu bytes", number,
                    total, size);
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %zu bytes to address 0x%08X\n", size,
             block.address);
    for (size_t offset = 0; offset < size;) {
      const unsigned piece = static_cast<unsigned>(std::min<size_t>(kLpcPiece, size - offset));
      const unsigned address = block.address + static_cast<unsigned>(offset);
      Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", piece, address);
      // Written through RAM, padded with 0xFF to the copy size, the sectors prepared that the
      // whole copy covers.
      if (address == 0) {
        first_piece = image + offset;
        first_size = piece;
      } else if (!program(address, image + offset, piece)) {
        return false;
      }
      offset += piece;
      display.update_progress(static_cast<double>(offset) / static_cast<double>(size),
                              "Transferring");
    }
    display.display_progress(false);
    written += size;
  }
  if (first_piece != nullptr) {
    Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", first_size, 0u);
    if (!program(0, first_piece, first_size)) return false;
  }
  display.message(Level::LEVEL_INFO, "Transferred %d blocks, %zu total bytes", total, written);

  if ((err = isp.SetEcho(true)) != aErrNone) {
    display.message(Level::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
    if (!isp.failure().empty()) display.message(Level::LEVEL_ERROR, "%s", isp.failure().c_str());
    return false; // written, but never started
  }
  display.message(Level::LEVEL_INFO, "Rebooting Device");
  if ((err = isp.ExecuteFrom(0)) != aErrNone) {
    display.message(
        Level::LEVEL_ERROR, "Recovery failed: the new firmware was not started (%s%s%s)",
        aError_GetErrorText(err), isp.failure().empty() ? "" : ": ", isp.failure().c_str());
    return false;
  }
  return true;
}

} // namespace

// Loads the recovery loader's blocks into an i.MX chip through its boot ROM (USB HID for the
// port "USB", else the UART named, at `baud_rate`) and starts it. Every step that gives up
// is shown with its cause.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, std::string port,
                               unsigned int baud_rate) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  std::unique_ptr<SDPLoader_Interface> transport;
  if (port == "USB")
    transport = std::make_unique<HID_SDPLoader>(kImxRomVendor, kImxRomProduct);
  else
    transport = std::make_unique<Serial_SDPLoader>(port.c_str(), baud_rate);
  if (!loader.setLoader(transport.get())) return aErrNotReady;
  transport.release(); // the loader owns it now
  const int ready = loader.init();
  // A refused UART was told about when the LPC attempt could not open the same port.
  if (ready == SDPLoader::SDP_ACCESS_DENIED && port == "USB")
    _show_usb_access_denied(display, "the i.MX boot ROM on USB");
  if (ready != SDPLoader::SDP_OK) return aErrNotReady;

  int number = 0;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
    const size_t size = _image_size(block);
    std::vector<unsigned char> image;
    if (size > 0) image.assign(block.data + 4, block.data + 4 + size);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %u\n", number, size,
             block.address);
    const int written = loader.writeLoader(std::move(image), block.address);
    if (written == SDPLoader::SDP_SECURED) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "The i.MX chip on %s cannot run the recovery loader: %s", port.c_str(),
                      loader.lastError().c_str());
      return aErrPermission;
    }
    if (written != SDPLoader::SDP_OK) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "The i.MX boot ROM on %s did not take the recovery loader (block %d at "
                      "0x%08X): %s",
                      port.c_str(), number, block.address, loader.lastError().c_str());
      return aErrConnection;
    }
    ++number;
  }
  unsigned start = kLoaderStart;
  const std::vector<BirdBlock> starts = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts.front().length >= 4) start = BirdFile::GetInt(starts.front().data);
  if (loader.startLoader(start) != SDPLoader::SDP_OK) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The i.MX boot ROM on %s did not start the recovery loader: %s", port.c_str(),
                    loader.lastError().c_str());
    return aErrConnection;
  }
  return aErrNone;
}

namespace {

constexpr int kLoaderSearchAttempts = 15;
constexpr unsigned kLoaderSearchPauseMs = 1000;
// The recovery loader's system entity: option 39 holds the chip's identifier, subindex 0 to 3.
constexpr uint8_t kOptionIdentifier = 39;

struct LoaderSearch {
  unsigned int serial; // the module's own, or kUnsetSerial
  std::vector<linkSpec> own, unset;
};

bool _discovered_loader(const linkSpec* spec, bool* counted, void* reference) {
  auto* search = static_cast<LoaderSearch*>(reference);
  if (spec->serial_num == kUnsetSerial)
    search->unset.push_back(*spec);
  else if (spec->serial_num == search->serial)
    search->own.push_back(*spec);
  else
    return true;
  *counted = true;
  return true;
}

// Finds the recovery loader on USB and connects `module` to it: the loader reports the unset
// serial number until it is programmed, or the module's own `serial` when that is known.
// One module showing `serial` is the one; otherwise exactly one showing the unset serial
// number is. Several of them cannot be told apart: nothing is connected and the search ends
// with aErrDuplicate rather than guess (firmware sent to the wrong one would overwrite
// another module). aErrNotFound when none appeared within the bounded search.
aErr _connect_recovery_loader(Module& module, unsigned int serial) {
  const bool other = serial != 0 && serial != kUnsetSerial;
  for (int attempt = 1; attempt <= kLoaderSearchAttempts; ++attempt) {
    if (attempt % 3 == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Tessarine_libusb_exit();
    }
    LoaderSearch search{other ? serial : kUnsetSerial, {}, {}};
    aDiscovery_EnumerateModules(LINKTYPE_USB, _discovered_loader, &search, sDISCOVERY_INTERFACE);
    const std::vector<linkSpec>& found = !search.own.empty() ? search.own : search.unset;
    if (found.size() > 1) {
      Log::log(DEBUG_APP, "%zu modules on USB show %08X; none is taken.\n", found.size(),
               found.front().serial_num);
      return aErrDuplicate;
    }
    if (found.size() == 1) {
      if (module.connectFromSpec(found.front()) == aErrNone && module.isConnected())
        return aErrNone;
      module.disconnect();
    }
    if (attempt < kLoaderSearchAttempts) aTime_MSSleep(kLoaderSearchPauseMs);
  }
  return aErrNotFound;
}

// The error shown when several loaders show the same serial number.
void _show_loaders_ambiguous(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Several recovery loaders on USB show the same serial number; which one is "
                  "the module cannot be told, so none is used. Leave only the module to recover "
                  "plugged in.");
}

} // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                          unsigned int serial, std::string bird_file, Fingerprint& out,
                          bool reset_after, unsigned int baud_rate) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.store_dir, "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = kUnsetSerial;
  UpdaterStoreItem device;
  bool known = store->FindDevice(serial, &device);

  BirdFile file;
  try {
    if (!bird_file.empty()) {
      if (serial == kUnsetSerial) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Add serial number or remove the bird filename to use a default "
                        "recovery image.");
        return false;
      }
      file = BirdFile(bird_file.c_str());
    } else {
      std::string name;
      if (known) {
        name = device.settings.GetString("LATEST_DOWNLOAD", "");
      } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const unsigned build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
          name = std::to_string(build) + ".bird";
          known = store->FindDevice(serial, &device);
        }
        display.mute_messages(false);
      }
      if (!known) {
        Log::log(DEBUG_APP, "No recovery loader for %08X in the store.\n", serial);
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "No recovery loader found for device %08X", serial);
        return false;
      }
      file = device.ReadBirdFile(name.c_str());
    }
  } catch (const std::runtime_error& e) {
    display.mute_messages(false);
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  // The loader runs in the chip: it is signed like any firmware once a key is trusted.
  {
    BirdFile verified;
    if (!RequireSignedBirdFile(display, updater.store_dir, file.path, verified,
                               updater.last_signature))
      return false;
    if (updater.last_signature.valid()) file = std::move(verified);
  }
  const aErr loaded = _transfer_recovery_loader(display, file, port, baud_rate);
  if (loaded != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, 0);
  if (_disableOrbit(module, display) != aErrNone) return false;
  const aErr found = _connect_recovery_loader(module, serial);
  if (found == aErrDuplicate) {
    _show_loaders_ambiguous(display);
    return false;
  }
  if (found != aErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    char wanted[32];
    if (serial == kUnsetSerial)
      std::snprintf(wanted, sizeof wanted, "%08X", serial);
    else
      std::snprintf(wanted, sizeof wanted, "%08X or %08X", kUnsetSerial, serial);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The recovery loader did not appear on USB as %s within %d sec", wanted,
                    kLoaderSearchAttempts * static_cast<int>(kLoaderSearchPauseMs) / 1000);
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    const aErr err = system.getUEI32(kOptionIdentifier, i, &word);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Could not read the chip identifier from the recovery loader (%s)",
                      aError_GetErrorText(err));
      return false;
    }
    out.words[3 - i] = word;
  }
  if (reset_after) {
    const aErr err = system.reset();
    if (err != aErrNone)
      Log::log(DEBUG_APP, "Restarting the recovery loader failed: %s\n", aError_GetErrorText(err));
  }
  return true;
}

// Installs the firmware of `file` through the recovery loader that the fingerprint read left
// running, with the upgrade protocol's firmware stage.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial,
                           bool use_uei_bytes, const StopToken* stop) {
  Module module(0, 0);
  aErr err = _disableOrbit(module, display);
  if (err == aErrNone) {
    const aErr found = _connect_recovery_loader(module, serial);
    if (found == aErrDuplicate) {
      _show_loaders_ambiguous(display);
      return false;
    }
    if (found != aErrNone) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not connect to device");
      return false;
    }
  }
  if (err == aErrNone) err = _transfer_firmware(display, module, file, false, use_uei_bytes, stop);
  if (err == aErrCancel) return false; // the caller tells what was left
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string serial_port, unsigned int serial,
                              std::string bird_file, unsigned int baud_rate, bool reset_after) {
  aErr opened = aErrNone;
  std::string lpc_failure;
  if (_get_fingerprint_lpc(serial_port, baud_rate, out, &opened, &lpc_failure)) {
    rom_family = 2;
    return true;
  }
  if (opened == aErrPermission) _show_port_access_denied(display, serial_port);
  rom_family = 1;
  if (_get_fingerprint_imx(display, *this, serial_port, serial, bird_file, out, reset_after,
                           baud_rate))
    return true;
  // Neither family answered: the LPC attempt's step that gave up is what the user needs when
  // the port opened (the i.MX attempt says its own).
  if (!lpc_failure.empty())
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", lpc_failure.c_str());
  return false;
}

bool Updater::Recover_Firmware(std::string serial_port, unsigned int build, unsigned int baud_rate,
                               unsigned int serial, std::string bird_file, bool) {
  using Level = UpdaterDisplayInterface::Level;
  const uint64_t started = aTime_GetMSTicks();
  last_signature = SignatureVerdict();
  interruption = Interruption{};
  if (StopRequested(stop)) {
    interruption = Interruption{true, LeftIn::BootRom, false};
    display.message(Level::LEVEL_ERROR, "Recovery not started: interrupted");
    return false;
  }
  AttemptRecord record(display, store_dir, "recover", serial, history_message, &history_missing);
  record.KeyIdFrom(&last_signature.key_id);
  record.row.transport = "RECOVER";
  record.row.place = serial_port.empty() ? "USB HID" : serial_port;
  // The fingerprint is read at the rate the recovery then uses: the boot ROM stays
  // synchronised to the rate of its first exchange.
  Fingerprint fp;
  if (!Get_Fingerprint(fp, serial_port, serial, bird_file, baud_rate, false)) {
    display.message(Level::LEVEL_ERROR, "Could not get Device Identifier");
    return false;
  }
  unsigned int use_build = 0;
  if (bird_file.empty()) {
    unsigned int server_build = 0;
    std::string limit;
    if (!UpdateServerRequest::GetRecoveryInfo(fp.words, &serial, &server_build, server_url.c_str(),
                                              &limit)) {
      _show_limit(display, limit);
      display.message(Level::LEVEL_ERROR,
                      "Failed to retrieve recovery information from Merovant server");
      return false;
    }
    use_build = build != 0 ? build : server_build;
  }

  // A file named with -f is checked before it is parsed; a stored one once it is there (it
  // may be downloaded first).
  BirdFile verified;
  if (!bird_file.empty() &&
      !RequireSignedBirdFile(display, store_dir, bird_file, verified, last_signature))
    return false;
  BirdFile file;
  try {
    file = load_bird("Recovering", bird_file, serial, use_build, true);
  } catch (const std::runtime_error&) {
    display.message(Level::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (bird_file.empty() &&
      !RequireSignedBirdFile(display, store_dir, file.path, verified, last_signature))
    return false;
  if (last_signature.valid()) file = std::move(verified);
  // A file that wants a serial number written into it is an update file, not a recovery image.
  if (file.needs_serial) {
    display.message(Level::LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }
  record.row.serial = serial;
  record.File(file.path);
  if (!_check_recovery_image(display, file, rom_family == 2)) return false;
  // Nothing was written yet: the chip is as it was (in its boot ROM).
  if (StopRequested(stop)) {
    interruption = Interruption{true, LeftIn::BootRom, false};
    display.message(Level::LEVEL_ERROR, "Recovery not started: interrupted");
    record.Finish(HistoryResult::Interrupted, InterruptionAdvice(interruption, serial));
    return false;
  }

  bool result = false;
  if (rom_family == 1) {
    result = _recover_firmware_imx(display, file, serial, use_uei_bytes, stop);
  } else if (rom_family == 2) {
    if (!file.DecodeFirmwareBlocks(fp.words)) {
      display.message(Level::LEVEL_ERROR, "Could not unscramble the recovery image %s",
                      file.path.c_str());
      return false;
    }
    result = _recover_firmware_lpc(display, file, serial_port, baud_rate, fp, stop);
  }
  if (!result && StopRequested(stop)) {
    // Both recoveries stop only once the chip no longer runs a firmware of its own.
    interruption = Interruption{true, LeftIn::BootRom, true};
    const std::string advice = InterruptionAdvice(interruption, serial);
    display.message(Level::LEVEL_ERROR, "Recovery interrupted, %s", advice.c_str());
    record.Finish(HistoryResult::Interrupted, advice);
  }
  record.row.version_after = result ? file.GetVersion() : std::string();
  record.row.build_after = result ? file.GetBuild() : 0;
  record.Finish(result ? HistoryResult::Updated : HistoryResult::Failed);
  display.message(Level::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return result;
}
