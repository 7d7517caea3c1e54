#pragma once
// The updater: every operation on modules, builds and the local store. One object per run;
// each operation reports through the display and returns a plain result (false, 0, an empty
// text or an empty container after one error message). The operations that write (download,
// update, recovery) take an UpdateRequest and give an UpdateResult.

#include "app/UpdaterDisplayInterface.h"
#include "link/discover.h"
#include "store/BirdFile.h"
#include "store/Signature.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/Interruption.h"
#include "updater/RomFamily.h"
#include "updater/StopToken.h"
#include "updater/UpdateRequest.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Updater {
public:
  Updater(const char* server_url, const char* store_dir, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Load firmware with the faster byte-packed transfer.
  void Set_UEIBytes_Load(bool use);

  // Build retrieval.
  // Map from build number text to version text; empty on failure.
  std::map<std::string, std::string> Get_BuildList(unsigned int serial);
  std::map<std::string, std::string> Get_BuildListLocal(unsigned int serial);
  // The same lists, telling a failure (false, after an error message) from an empty list.
  bool Get_BuildList(unsigned int serial, std::map<std::string, std::string>& builds);
  bool Get_BuildListLocal(unsigned int serial, std::map<std::string, std::string>& builds);
  // The device's feature token; empty on failure.
  std::string Get_JWT(unsigned int serial);
  // Downloads the request's build (0: the latest) for its serial number into the store; the
  // result's build is the one stored, 0 on failure. `no_cal` asks for a build without the
  // calibration data.
  UpdateResult Download(const UpdateRequest& request, bool no_cal = false);
  // The same for a build given as decimal text (empty for the latest); returns its build
  // number, 0 on failure. The result is kept as Last_Result().
  unsigned int Download_Firmware(unsigned int serial, std::string build, bool override,
                                 bool no_cal);
  // The image for an update ("Updating", no download) or a recovery ("Recovering", download
  // when missing). Throws std::runtime_error when the stored file cannot be read.
  BirdFile load_bird(const char* verb, std::string bird_file, unsigned int serial,
                     unsigned int build, bool download);

  // Discovery: direct over `type` (USB then TCP/IP for 0), or behind a routing module.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  std::vector<DeviceInfo> Discover_TSNetwork_Devices(unsigned int router_serial, linkType type);
  // Direct discovery in two halves: the modules on `type` with their specifier and model
  // name, nothing read from them yet; and the reading of one of them (build, version,
  // addresses, name, or the error).
  std::vector<DeviceInfo> Find_Devices(linkType type);
  void Read_Device(DeviceInfo& device);

  // Update of a running module; ok when the firmware was transferred and the module told to
  // reboot.
  UpdateResult Update(const UpdateRequest& request);
  // The same from today's arguments; the result is kept as Last_Result().
  bool Update_Firmware(unsigned int serial, unsigned int build, std::string bird_file,
                       unsigned char module_address, unsigned int router_serial, bool override);

  // Recovery through the boot ROM on the request's serial port, and the chip fingerprint it
  // starts from. The request's serial number may be 0 (unknown: the server names it).
  UpdateResult Recover(const UpdateRequest& request);
  // The fingerprint read alone: the request's serial port, baud rate, serial number and
  // BIRD file (the i.MX recovery loader); `reset_after` restarts the loader after the read.
  UpdateResult Read_Fingerprint(Fingerprint& out, const UpdateRequest& request, bool reset_after);
  // The same from today's arguments; the result is kept as Last_Result().
  bool Recover_Firmware(std::string serial_port, unsigned int build, unsigned int baud_rate,
                        unsigned int serial, std::string bird_file, bool override);
  bool Get_Fingerprint(Fingerprint& out, std::string serial_port, unsigned int serial,
                       std::string bird_file, unsigned int baud_rate, bool reset_after);

  // The result of the last Download_Firmware, Update_Firmware, Recover_Firmware or
  // Get_Fingerprint call.
  const UpdateResult& Last_Result() const { return last_result; }
  // Its signature check.
  const SignatureVerdict& Last_Signature() const { return last_result.signature; }

  // Read by the operations' file-level steps.
  std::string server_url;
  std::string store_dir;
  UpdaterDisplayInterface& display;
  bool use_uei_bytes = false;
  // When set, downloads, updates and recoveries stop at their next safe point once a stop is
  // requested; their result's `interruption` then says so (and what it left).
  const StopToken* stop = nullptr;
  // The user's -l message, kept with every attempt in the update history.
  std::string history_message;

private:
  friend class RecoveryImx;

  // The operations; an operation started by another (the download of a missing image) reports
  // into its caller's `result`.
  unsigned int download(const UpdateRequest& request, bool no_cal, UpdateResult& result);
  BirdFile load_bird(const char* verb, const std::string& bird_file, unsigned int serial,
                     unsigned int build, bool fetch, UpdateResult& result);
  bool update(const UpdateRequest& request, UpdateResult& result);
  bool recover(const UpdateRequest& request, UpdateResult& result);

  UpdateResult last_result;
};
