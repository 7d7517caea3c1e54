#include "updater/Updater.h"

#include "app/Log.h"
#include "bootrom/HID_SDPLoader.h"
#include "bootrom/NXPSerial.h"
#include "bootrom/SDPLoader.h"
#include "bootrom/Serial_SDPLoader_unix.h"
#include "link/aError.h"
#include "link/unix_time.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using Ahead = UpdateServerRequest::Ahead;

enum class BuildText { Number, NoNumber, TooLarge };

// Reads a build number from the start of `text`: blanks skipped, then decimal digits up to the
// first other character. Build numbers are 32-bit; a larger value names no build.
BuildText _read_build_number(const std::string& text, unsigned int& number) {
  number = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return BuildText::NoNumber;
  unsigned long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > UINT_MAX) return BuildText::TooLarge;
  }
  number = static_cast<unsigned int>(value);
  return BuildText::Number;
}

// Pings the update server at `url`; shows the failure when it does not answer.
bool _server_answers(UpdaterDisplayInterface& display, const std::string& url) {
  if (UpdateServerRequest::ping(url.c_str())) return true;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s",
                  url.c_str());
  return false;
}

// True when the server lists `build` for the device (build 0: when it lists a key that is
// not a number).
bool _valid_build(unsigned int serial, unsigned int build, const char* url) {
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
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

// Operations that are not built yet say so and fail.
void not_implemented(UpdaterDisplayInterface& display, const char* what) {
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Not implemented yet: %s", what);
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
  if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str())) {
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
  std::string token;
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str())) {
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

unsigned int Updater::Download_Firmware(unsigned int serial, std::string build, bool override,
                                        bool no_cal) {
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

  std::string latest, firmware;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url.c_str())) {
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

  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving build %u", number);
  if (override) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "Override specified, skipping validation of build %u", number);
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Validating build %u with server", number);
    if (!_valid_build(serial, number, server_url.c_str())) {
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
    worker = std::thread([serial, firmware, build_text, no_cal, url = server_url, &body, &done]() {
      bool ok = false;
      try {
        ok = UpdateServerRequest::GetBuild(serial, firmware.c_str(), build_text.c_str(), body,
                                           url.c_str(), no_cal);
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    BirdFile check;
    check.path = file;
    if (!BirdFile::VerifyHeader(bytes, body.size()) || !check.LoadBytes(bytes, body.size())) {
      Log::log(DEBUG_Updater, "Downloaded %zu bytes for build %u do not load as a BIRD file.\n",
               body.size(), number);
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Downloaded build %u is not a valid BIRD file", number);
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
  device.settings.Add("LATEST_DOWNLOAD", file.c_str());
  device.settings.Add("LAST_DOWNLOAD_DATE", time_text.c_str());
  // The build is stored; only the record of it is missing (an unreadable settings file is
  // left as it is rather than replaced).
  if (!device.settings.Save())
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to save settings %s",
                    device.settings.FilePath().c_str());
  return number;
}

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

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
  not_implemented(display, "device discovery");
  return {};
}

std::vector<DeviceInfo> Updater::Discover_TSNetwork_Devices(unsigned int, linkType) {
  not_implemented(display, "network discovery");
  return {};
}

bool Updater::Update_Firmware(unsigned int, unsigned int, std::string, unsigned char, unsigned int,
                              bool) {
  not_implemented(display, "firmware update");
  return false;
}

namespace {

// Reads the identifier of an LPC chip through its boot ROM. The ROM stays synchronised at this
// line rate afterwards; a ROM synchronised by an earlier read is recognised as such.
bool _get_fingerprint_lpc(std::string port, unsigned int baud_rate, Fingerprint& out) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud_rate);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = isp.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
             static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  // Only a reply with all four words is an identifier: a partial one must never become a
  // key for the server or for unscrambling.
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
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
constexpr unsigned int kUnsetSerial = 0xDEADDEAD;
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
                           unsigned int baud_rate, Fingerprint&) {
  using Level = UpdaterDisplayInterface::Level;
  NXPSerialClass isp;
  // Each failed step is logged for the diagnostic log and told to the user once.
  auto fail = [&display](unsigned mask, const char* log_text, const char* shown, aErr err) {
    Log::log(mask, "%s", log_text);
    display.message(Level::LEVEL_ERROR, "Recovery failed: %s (%s)", shown,
                    aError_GetErrorText(err));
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
  for (const BirdBlock& block : blocks) {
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
      err = isp.ProgramFlash(address, image + offset, piece);
      if (err != aErrNone) {
        display.display_progress(false);
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        display.message(Level::LEVEL_ERROR,
                        "Recovery failed: writing %u bytes to flash at 0x%08X failed (%s)", piece,
                        address, aError_GetErrorText(err));
        return false;
      }
      offset += piece;
      display.update_progress(static_cast<double>(offset) / static_cast<double>(size),
                              "Transferring");
    }
    display.display_progress(false);
    written += size;
  }
  display.message(Level::LEVEL_INFO, "Transferred %d blocks, %zu total bytes", total, written);

  if ((err = isp.SetEcho(true)) != aErrNone) {
    display.message(Level::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
    return false; // written, but never started
  }
  display.message(Level::LEVEL_INFO, "Rebooting Device");
  if ((err = isp.ExecuteFrom(0)) != aErrNone) {
    display.message(Level::LEVEL_ERROR, "Recovery failed: the new firmware was not started (%s)",
                    aError_GetErrorText(err));
    return false;
  }
  return true;
}

} // namespace

// Loads the recovery loader's blocks into an i.MX chip through its boot ROM (USB HID for the
// port "USB", else the UART named) and starts it.
aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& file, std::string port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  std::unique_ptr<SDPLoader_Interface> transport;
  if (port == "USB")
    transport = std::make_unique<HID_SDPLoader>(kImxRomVendor, kImxRomProduct);
  else
    transport = std::make_unique<Serial_SDPLoader>(port.c_str());
  if (!loader.setLoader(transport.get())) return aErrNotReady;
  transport.release(); // the loader owns it now
  if (loader.init() != SDPLoader::SDP_OK) return aErrNotReady;

  int number = 0;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
    const size_t size = _image_size(block);
    std::vector<unsigned char> image;
    if (size > 0) image.assign(block.data + 4, block.data + 4 + size);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %u\n", number, size,
             block.address);
    if (loader.writeLoader(std::move(image), block.address) != SDPLoader::SDP_OK)
      return aErrConnection;
    ++number;
  }
  unsigned start = kLoaderStart;
  const std::vector<BirdBlock> starts = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts.front().length >= 4) start = BirdFile::GetInt(starts.front().data);
  loader.startLoader(start);
  return aErrNone;
}

namespace {

// The recovery loader, once started, is reached as a module on USB. That module side is not
// part of this build yet: say so rather than pretend.
bool _recovery_loader_unreachable(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_APP, "Could not connect to device.\n");
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "The recovery loader was started, but reaching it on USB is not supported by "
                  "this build");
  return false;
}

} // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                          unsigned int serial, std::string bird_file, Fingerprint&, bool) {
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

  if (_transfer_recovery_loader(display, file, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }
  return _recovery_loader_unreachable(display);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile&, unsigned int, bool) {
  return _recovery_loader_unreachable(display);
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string serial_port, unsigned int serial,
                              std::string bird_file, unsigned int baud_rate, bool reset_after) {
  if (_get_fingerprint_lpc(serial_port, baud_rate, out)) {
    rom_family = 2;
    return true;
  }
  rom_family = 1;
  return _get_fingerprint_imx(display, *this, serial_port, serial, bird_file, out, reset_after);
}

bool Updater::Recover_Firmware(std::string serial_port, unsigned int build, unsigned int baud_rate,
                               unsigned int serial, std::string bird_file, bool) {
  using Level = UpdaterDisplayInterface::Level;
  const uint64_t started = aTime_GetMSTicks();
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
    if (!UpdateServerRequest::GetRecoveryInfo(fp.words, &serial, &server_build,
                                              server_url.c_str())) {
      display.message(Level::LEVEL_ERROR,
                      "Failed to retrieve recovery information from Merovant server");
      return false;
    }
    use_build = build != 0 ? build : server_build;
  }

  BirdFile file;
  try {
    file = load_bird("Recovering", bird_file, serial, use_build, true);
  } catch (const std::runtime_error&) {
    display.message(Level::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  // A file that wants a serial number written into it is an update file, not a recovery image.
  if (file.needs_serial) {
    display.message(Level::LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }
  if (!_check_recovery_image(display, file, rom_family == 2)) return false;

  bool result = false;
  if (rom_family == 1) {
    result = _recover_firmware_imx(display, file, serial, use_uei_bytes);
  } else if (rom_family == 2) {
    if (!file.DecodeFirmwareBlocks(fp.words)) {
      display.message(Level::LEVEL_ERROR, "Could not unscramble the recovery image %s",
                      file.path.c_str());
      return false;
    }
    result = _recover_firmware_lpc(display, file, serial_port, baud_rate, fp);
  }
  display.message(Level::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return result;
}
