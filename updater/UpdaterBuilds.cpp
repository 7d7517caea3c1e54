// Builds: the lists a server or the store holds for a module, the download of a build into
// the store, and the image an update or a recovery loads.

#include "updater/Updater.h"

#include "app/BuildPath.h"
#include "app/Log.h"
#include "link/aDefs.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/FileDigest.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"
#include "updater/AttemptRecord.h"
#include "updater/BuildChoice.h"
#include "updater/BuildSignature.h"
#include "updater/DownloadGate.h"
#include "updater/OperationReport.h"
#include "updater/ModuleIdentity.h"
#include "updater/UpdaterInternal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using Ahead = UpdateServerRequest::Ahead;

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
  last_result = UpdateResult{};
  unsigned int number = 0;
  if (!build.empty() && _read_build_number(build, number) != BuildText::Number) {
    // Refused before it began: the download still ends with its result.
    OperationReport report(display, UpdaterOperation::Download, serial, &last_result.ended);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Build number '%s' must be an number",
                    build.c_str());
    return 0;
  }
  UpdateRequest request;
  request.serial = serial;
  request.build = number;
  request.override = override;
  last_result = Download(request, no_cal);
  return last_result.build;
}

UpdateResult Updater::Download(const UpdateRequest& request, bool no_cal) {
  UpdateResult result;
  result.build = download(request, no_cal, result);
  result.ok = result.build != 0;
  return result;
}

unsigned int Updater::download(const UpdateRequest& request, bool no_cal, UpdateResult& result) {
  const unsigned int serial = request.serial;
  const bool override = request.override;
  unsigned int number = request.build;
  result.signature = SignatureVerdict();
  OperationReport report(display, UpdaterOperation::Download, serial, &result.ended);
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  result.interruption = Interruption{};
  AttemptRecord record(report, display, store_dir, "download", serial, history_message,
                       &result.history_missing);
  record.KeyIdFrom(&result.signature.key_id);
  record.row.transport = "server";
  record.row.place = server_url;
  report.Module(serial, server_url);
  report.Stage(UpdaterStage::Retrieving);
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
    result.interruption.interrupted = true;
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
  std::future<bool> fetched = done.get_future();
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
  while (fetched.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    display.update_spinner(true, "Downloading");
  display.update_spinner(false, "Downloading");
  bool downloaded = fetched.get();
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
  gate.module_model = override ? std::string() : _module_model(serial, request.known_spec);
  gate.override = override;
  gate.store_dir = store_dir;
  const char* signature_url = getenv("UPDATER_SIGNATURE_URL");
  gate.signature_url = signature_url != nullptr ? signature_url : "";
  std::string signature;
  if (!AcceptDownloadedBuild(display, gate, reinterpret_cast<const unsigned char*>(body.data()),
                             body.size(), signature, result.signature))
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

std::string _bird_path(const std::string& store_dir, const std::string& bird_file,
                       unsigned int serial, unsigned int build) {
  if (!bird_file.empty()) return bird_file;
  char name[9];
  std::snprintf(name, sizeof name, "%08X", serial);
  return BuildPath(store_dir.c_str(), name, (std::to_string(build) + ".bird").c_str(), nullptr);
}

BirdFile Updater::load_bird(const char* verb, std::string bird_file, unsigned int serial,
                            unsigned int build, bool download) {
  UpdateResult result;
  return load_bird(verb, bird_file, serial, build, download, result);
}

BirdFile Updater::load_bird(const char* verb, const std::string& bird_file, unsigned int serial,
                            unsigned int build, bool fetch, UpdateResult& result) {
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
    if (!fetch) throw std::runtime_error("Error reading birdfile");
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Downloading firmware build %u", build);
  UpdateRequest request;
  request.serial = serial;
  request.build = build;
  download(request, false, result);
  return device.ReadBirdFile(file.c_str());
}
