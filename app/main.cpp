// The updater's entry point: parses the command line, prepares the local store and runs the
// requested commands in a fixed order; the exit status is 0 or 1.

#include "app/BuildPath.h"
#include "app/CLI_Display.h"
#include "app/FleetPlan.h"
#include "app/HistoryDisplay.h"
#include "app/JsonResults.h"
#include "app/Log.h"
#include "app/Parameters.h"
#include "app/StopSignals.h"
#include "link/aDirectory.h"
#include "updater/ModuleIdentity.h"
#include "updater/Updater.h"
#include "updater/UpdaterFleet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

const char kAppName[] = "Updater";
const char kAppVersion[] = "Version: 2.12.2 Mar 13 2026";
const char kCopyrightYear[] = "2026";

// clang-format off
const char kSynopsis[] =
    "\nApplication Usage:\n"
    "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Tessarine Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";
// clang-format on

// Usage lines; a "%s" stands for the text the line is shown with.
// clang-format off
const char* const kParametersBlock[] = {
    "  Parameters to commands:",
    "     -i <merovant_directory>  - The Merovant directory used for storage of ",
    "                                firmware files. [Default: ~/.merovant ].",
    "     -b <build number>        - Build version of the firmware to transfer.",
    "                                [Default: latest version available].",
    "     -d <device>              - Device serial number of the device to access.",
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].",
    "     -f <bird file>           - Firmware file to be transferred to device.",
    "     -r <router serial>       - indirect connection through router device",
    "     -s <serial port>         - name of serial port to use for recovery",
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,",
    "                                19200, 38400, 57600, 115200, 230400)",
    "  Commands:",
    "     -B                       - list the Builds available for given device.",
    "",
    "     -L                       - list the local Builds available for given device.",
    "",
    "     -D                       - Discover devices that are currently connected.",
    "",
    "     -G                       - Get build file from the Merovant server and",
    "                                store on local machine for download to device.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to obtain the latest build for the",
    "                                given device, override with \"-b\" option.",
    "",
    "     -U                       - Update the firmware on device specified.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to download the latest build for the",
    "                                given device, override with \"-b\" option or",
    "                                specify specific BIRD file using \"-f\" option.",
    "     -J                       - Get a JWT containing the devices software features",
    "     -H or -h                 - Display extended usage information.",
    "",
    "     --http                   - Use HTTP for the update server (%s).",
    "     --https                  - Use HTTPS for the update server (%s).",
    "                                Recommended; HTTPS will be the default in the next major version.",
};
// Lines before the package list; line 9 takes the default host.
const char* const kExtendedHead[] = {
    "  Extended Parameters:",
    "     -e                       - echoing of bytes enabled during recovery.",
    "",
    "     -m                       - Attemps to use UEIBytes for faster loading",
    "     -l 'log message'         - message to place in device history log",
    "     --history                - Show the update history, newest first [\"-d\" for one",
    "                                device, \"--json\" for a JSON document].",
    "     -k <filename>            - log messages written into given filename",
    "                                Default:[APP.log]",
    "     -u <host:port>           - The hostname and port of the update server",
    "                                Default: %s:port",
    "  Extended Commands:",
    "     -I                       - View stored device information.",
    "                                Must either use DISCOVER command [\"-D\"] or",
    "                                specify a specific device [\"-d\" option].",
    "",
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.",
    "                                This option should only be used when authorized by",
    "                                Merovant development engineers.",
    "",
    "     -N                       - Get fingerprint from a device, requires -s",
    "",
    "     -X <BIT_MASK>            - Bitmask for Logging",
};
// Lines after the package list.
const char* const kExtendedTail[] = {
    "     -C                       - Check the given BIRDFILE",
    "",
};
const char* const kSampleBlock[] = {
    " Sample usage:",
    "",
    "-D                             Discover all devices connected by either USB or TCPIP.",
    "                               Records the device information into the settings for that device.",
    "",
    "-D -t USB                      Discover all the devices connected by USB. Records the",
    "                               device information into the settings for that device.",
    "",
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)",
    "",
    "-G -d 40F5849A                 Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific device directory.",
    "",
    "-U -d 40F5849A                 Update the firmware on the specific device.",
    "                               Without other options, this command will try to locate",
    "                               the latest firmware version to be used for updating the device.",
    "",
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.",
    "                               Downloads the firmware file into the updater's specific",
    "                               device directory with the build number as the filename.",
    "",
    "-G -U -d 40F5849A              Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific",
    "                               device directory. After download, update the firmware",
    "                               using the latest release.",
    "",
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface",
    "                               in communicating with the device to install the latest firmware.",
    "",
    " Sample usage for network discovery and updates:",
    "",
    "-D -r D272031D                 Discover all devices connected to the I2C Tessarine network",
    "                               of the given routing device D272031D.",
    "",
    "-G -U -d 2181F0EE -r D272031D",
    "                               Get and Update to the latest firmware for device 2181F0EE",
    "                               indirectly through routing device D272031D.",
    "",
};
// clang-format on

// Package list lines are followed by an empty line at the end of each group.
bool ends_package_group(unsigned mask) {
  return mask == DEBUG_ServerComm || mask == DEBUG_Network_FIRM || mask == DEBUG_NXPSerial_SR ||
         mask == DEBUG_APP || mask == DEBUG_iMXSerial;
}

// Each "%s" of the lines takes the next of `values`, in order.
template <size_t N>
void write_lines(const char* const (&lines)[N], std::initializer_list<std::string> values = {}) {
  auto value = values.begin();
  for (const char* line : lines) {
    std::string text = line;
    size_t at = text.find("%s");
    if (at != std::string::npos && value != values.end()) text.replace(at, 2, *value++);
    fprintf(stderr, "%s\n", text.c_str());
  }
}

void _display_app_version(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s (%s)", kAppName, kAppVersion);
}

void _display_copyright(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO,
                  "(Copyright (c) %s Merovant. All rights reserved.)", kCopyrightYear);
}

// Writes the usage to standard error: the synopsis always; when `full`, the parameters, the
// extended options (only when `extended` as well) and the samples.
void _display_usage(bool extended, bool full) {
  fprintf(stderr, kSynopsis, kAppName);
  if (!full) return;
  write_lines(kParametersBlock, {DefaultServerUrl("http"), DefaultServerUrl("https")});
  if (extended) {
    write_lines(kExtendedHead, {DEFAULT_UPDATE_SERVER_HOST});
    for (size_t i = 0; i < Log::package_count; ++i) {
      fprintf(stderr, "%32s%-20s0x%08X\n", "", Log::packages[i].name, Log::packages[i].mask);
      if (ends_package_group(Log::packages[i].mask)) fprintf(stderr, "\n");
    }
    write_lines(kExtendedTail);
  }
  write_lines(kSampleBlock);
}

using Level = UpdaterDisplayInterface::Level;
constexpr Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Resolves the storage directory (the home directory's ".merovant" unless -i gave one, with
// "updater" appended) and creates it. Empty on failure, after the failure was reported.
std::string prepare_storage(CLI_Display& display, const Parameters& params) {
  std::string base = params.storage_dir;
  if (base.empty()) {
    char home[2048] = {0};
    aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
               static_cast<int>(err));
      return {};
    }
    home[sizeof(home) - 1] = '\0';
    base = BuildPath(home, ".merovant", nullptr);
  }
  std::string dir = BuildPath(base.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(dir.c_str(), 0755) != aErrNone) {
    display.message(ERROR, "Could not find updater directory at %s", dir.c_str());
    return {};
  }
  return dir;
}

// Reads the build number text; an empty or non-numeric text gives 0, the latest build.
unsigned build_number(const std::string& text) {
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || value > 0xFFFFFFFFull) return 0;
  return static_cast<unsigned>(value);
}

void write_document(CLI_Display& display, const std::string& document);

int discover(CLI_Display& display, Updater& updater, const Parameters& params) {
  linkType transport = 0;
  if (params.transport_given && params.transport != TRANSPORT_RECOVER)
    transport = static_cast<linkType>(params.transport);
  std::vector<DeviceInfo> devices;
  if (params.router_serial != 0) {
    display.message(INFO, "Searching for Tessarine Network devices connected to %08X",
                    params.router_serial);
    devices = updater.Discover_TSNetwork_Devices(params.router_serial, transport);
  } else {
    display.message(INFO, "Searching for Tessarine devices");
    if (transport == 0) transport = TRANSPORT_USB;
    devices = updater.Discover_Devices(transport);
  }
  if (params.json)
    write_document(display, _json_devices(devices, transport));
  else
    _display_device_list(display, devices, transport);
  return 0; // whatever was found
}

// -U --all: every module found, updated at once, then one summary (or one JSON document).
// With --dry-run (also for one module, -U -d) the same discovery and choice of builds, then
// the plan, and nothing written.
int update_all(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (params.transport == TRANSPORT_RECOVER || (params.all && params.serial_num != 0)) {
    display.message(
        ERROR, params.all ? "--all updates every module found: it takes no -d and no -t RECOVER"
                          : "--dry-run plans the update of a running module: it takes no -t "
                            "RECOVER");
    return 1;
  }
  FleetRequest request;
  // Behind a router without -t the router's transport is found by discovery.
  request.transport = static_cast<linkType>(
      params.router_serial != 0 && !params.transport_given ? 0 : params.transport);
  request.router_serial = params.router_serial;
  request.bird_file = params.bird_file;
  request.build = build_number(params.build_num);
  request.download = params.commands.IsSet(COMMAND_GET_BUILD);
  request.override = params.override;
  request.jobs = params.jobs;
  request.stop = updater.stop;
  request.reinstall = params.reinstall || !params.all; // one module named is updated anyway
  request.dry_run = params.dry_run;
  request.serial = params.all ? 0 : params.serial_num;
  UpdaterFleet fleet(updater, request);
  if (!fleet.Discover()) return 1;
  std::vector<FleetModule> modules = fleet.Modules();
  if (modules.empty()) {
    if (request.serial != 0)
      display.message(ERROR, "Module %08X was not found", request.serial);
    else
      display.message(ERROR, "No modules found to update");
    if (params.json) write_document(display, _json_fleet(modules));
    return 1;
  }
  display.message(INFO, "%s %zu of %zu modules found, %u at a time",
                  params.dry_run ? "Planning" : "Updating",
                  static_cast<size_t>(std::count_if(modules.begin(), modules.end(),
                                                    [](const FleetModule& module) {
                                                      return module.outcome ==
                                                             FleetOutcome::Pending;
                                                    })),
                  modules.size(), fleet.Jobs());
  fleet.Start();
  std::vector<FleetLine> lines;
  std::vector<UpdaterEvent> events;
  bool running = true;
  while (running) {
    running = fleet.Poll(250, modules, lines, &events);
    display.fleet_progress(modules, lines);
    for (const UpdaterEvent& event : events)
      display.event(event);
  }
  fleet.ReadBack();
  fleet.Poll(0, modules, lines, &events);
  for (const UpdaterEvent& event : events)
    display.event(event);
  modules = fleet.Modules();
  if (params.dry_run && params.json)
    write_document(display, _json_fleet_plan(modules));
  else if (params.dry_run)
    _display_fleet_plan(display, modules);
  else if (params.json)
    write_document(display, _json_fleet(modules));
  else
    _display_fleet_summary(display, modules);
  // A run that matched no module did not do what it was asked: it fails.
  if (_fleet_matched(modules) == 0) {
    display.message(ERROR, "No module matched: none of the %zu modules found takes this update",
                    modules.size());
    return 1;
  }
  return fleet.Succeeded() ? 0 : 1;
}

int update(CLI_Display& display, Updater& updater, const Parameters& params) {
  unsigned build = build_number(params.build_num);
  updater.Set_UEIBytes_Load(params.uei_bytes);
  if (params.dry_run && !params.all && params.serial_num == 0 &&
      params.transport != TRANSPORT_RECOVER) {
    display.message(ERROR, "Must specify the specific device to be updated");
    return 1;
  }
  if (params.all || params.dry_run) return update_all(display, updater, params);
  bool done = false;
  if (params.transport == TRANSPORT_RECOVER) {
    done = updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_num,
                                    params.bird_file, params.override);
  } else if (params.serial_num == 0) {
    display.message(ERROR, "Must specify the specific device to be updated");
    return 1;
  } else {
    done = updater.Update_Firmware(params.serial_num, build, params.bird_file, params.module_addr,
                                   params.router_serial, params.override);
  }
  if (!done && params.json) {
    const bool recover = params.transport == TRANSPORT_RECOVER;
    write_document(display, _json_update(params.serial_num,
                                         display.last_result(recover ? UpdaterOperation::Recovery
                                                                     : UpdaterOperation::Update),
                                         updater.Last_Result().interruption,
                                         recover ? "recover" : "update"));
  }
  return done ? 0 : 1;
}

// The serial number that a list or token command needs; shows why and the synopsis when it
// is missing.
bool require_serial(CLI_Display& display, const Parameters& params, const char* command) {
  if (params.serial_num != 0) return true;
  display.message(ERROR, "Error must supply a serial number for the %s command", command);
  _display_usage(false, false);
  return false;
}

// "-G -U" whose download failed goes on with the build it had, the newest stored one when
// none was named, and says so: the run still ends with the failed download's status.
void fall_back_to_stored_build(CLI_Display& display, Updater& updater, Parameters& params) {
  if (params.transport == TRANSPORT_RECOVER || !params.bird_file.empty()) return;
  unsigned build = build_number(params.build_num);
  if (build == 0) {
    std::map<std::string, std::string> stored;
    updater.Get_BuildListLocal(params.serial_num, stored);
    for (const auto& entry : stored) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(entry.first.c_str(), &end, 10);
      if (end != entry.first.c_str() && *end == '\0' && number <= 0xFFFFFFFFul && number > build)
        build = static_cast<unsigned>(number);
    }
  }
  if (build == 0) return;
  params.build_num = std::to_string(build);
  display.message(INFO, "download failed; installing stored build %u", build);
}

// With --json the result goes to standard output as one document, and nothing else does: it
// is held until the run ends (finish_document), so that a failure can add its error to it.
void write_document(CLI_Display& display, const std::string& document) {
  display.hold_document(document);
}

// The command a failed run's document names when the command wrote none of its own.
const char* command_name(const Parameters& params) {
  if (params.commands.IsSet(COMMAND_UPDATE))
    return params.transport == TRANSPORT_RECOVER ? "recover" : "update";
  if (params.commands.IsSet(COMMAND_GET_BUILD)) return "download";
  if (params.commands.IsSet(COMMAND_DISCOVER)) return "discover";
  if (params.commands.IsSet(COMMAND_LIST_BUILDS)) return "builds";
  if (params.commands.IsSet(COMMAND_LIST_LOCAL_BUILDS)) return "local_builds";
  if (params.commands.IsSet(COMMAND_GET_JWT)) return "jwt";
  if (params.commands.IsSet(COMMAND_FINGERPRINT)) return "fingerprint";
  return nullptr;
}

// "SIGINT", ... ("a signal" when there is no name).
std::string signal_name(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : std::string("a signal");
}

// Ends a run: with --json writes its one document, with the exit status and the message a
// person read added as "error" when the run failed. Returns `status`.
int finish_document(CLI_Display& display, const Parameters& params, int status,
                    const StopToken* stop) {
  if (!params.json) return status;
  std::string document = display.document();
  if (status != 0) {
    if (document.empty()) document = _json_command(command_name(params), params.serial_num);
    std::string message = display.first_error();
    if (StopRequested(stop))
      message =
          "interrupted by " + signal_name(stop->Signal()) + (message.empty() ? "" : ": " + message);
    if (message.empty()) message = "failed";
    document = _json_with_error(document, status, message);
  }
  fwrite(document.data(), 1, document.size(), stdout);
  return status;
}

void show_builds(CLI_Display& display, const Parameters& params,
                 std::map<std::string, std::string>& builds) {
  if (params.json)
    write_document(display, _json_builds(builds, params.serial_num));
  else
    _display_builds(display, builds, params.serial_num);
}

int run(CLI_Display& display, Parameters& params, Updater& updater) {
  // Status of the fingerprint and download commands. A failure is never undone by a later
  // success: the run then exits with 1 whatever else succeeds.
  int status = 0;

  if (params.dry_run && !params.commands.IsSet(COMMAND_UPDATE)) {
    display.message(ERROR, "--dry-run plans an update: it goes with -U");
    return 1;
  }

  if (params.commands.IsSet(COMMAND_FINGERPRINT)) {
    if (params.serial_port.empty()) {
      display.message(ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint;
    // The unset serial number asks for the default recovery images.
    if (updater.Get_Fingerprint(fingerprint, params.serial_port, MODULE_UNSET_SERIAL,
                                params.bird_file, params.baud_rate, true)) {
      if (params.json)
        write_document(display, _json_fingerprint(fingerprint));
      else
        _display_fingerprint(display, fingerprint);
    } else {
      display.message(ERROR, "Got no response from chip");
      status = 1;
    }
  }

  // With --all each module's update downloads its own build.
  const bool download_per_module =
      (params.all || params.dry_run) && params.commands.IsSet(COMMAND_UPDATE);
  if (params.commands.IsSet(COMMAND_GET_BUILD) && !download_per_module) {
    if (params.serial_num == 0) {
      display.message(ERROR, "-G must specify a specific device via -d");
      display.message(ERROR, "--help for usage information");
      return 1;
    }
    display.message(INFO, "Retrieving firmware for device with serial number %08X",
                    params.serial_num);
    if (params.build_num.empty()) {
      display.message(INFO, "No build specified");
      display.message(INFO, "Using Latest build");
    } else {
      display.message(INFO, "Retrieving firmware build %s", params.build_num.c_str());
    }
    unsigned build =
        updater.Download_Firmware(params.serial_num, params.build_num, params.override, false);
    if (build != 0) {
      params.build_num = std::to_string(build);
    } else {
      status = 1;
      // Interrupted: nothing further is started, the stored build included.
      if (params.commands.IsSet(COMMAND_UPDATE) && !StopRequested(updater.stop))
        fall_back_to_stored_build(display, updater, params);
    }
  }

  if (params.commands.IsSet(COMMAND_DISCOVER)) return status | discover(display, updater, params);

  if (params.commands.IsSet(COMMAND_UPDATE)) return status | update(display, updater, params);

  if (params.commands.IsSet(COMMAND_LIST_BUILDS)) {
    if (!require_serial(display, params, "List Builds")) return 1;
    // A failed request has been reported; an empty list is a valid answer.
    std::map<std::string, std::string> builds;
    if (!updater.Get_BuildList(params.serial_num, builds)) return 1;
    show_builds(display, params, builds);
    return status;
  }

  if (params.commands.IsSet(COMMAND_LIST_LOCAL_BUILDS)) {
    if (!require_serial(display, params, "List Local Builds")) return 1;
    std::map<std::string, std::string> builds;
    if (!updater.Get_BuildListLocal(params.serial_num, builds)) return 1;
    show_builds(display, params, builds);
    return status;
  }

  if (params.commands.IsSet(COMMAND_GET_JWT)) {
    if (!require_serial(display, params, "Get JWT")) return 1;
    std::string token = updater.Get_JWT(params.serial_num);
    // An empty token means the request failed (the updater has said why).
    if (token.empty()) return 1;
    if (params.json)
      write_document(display, _json_jwt(token, params.serial_num));
    else
      _display_jwt(display, token);
    return status;
  }

  if (params.commands.IsSet(COMMAND_HISTORY)) {
    std::vector<HistoryRow> rows;
    if (!_read_history(display, updater.store_dir, params.serial_num, rows)) return 1;
    if (params.json)
      write_document(display, _json_history(rows));
    else
      _display_history(display, rows);
    return status;
  }

  _release_params(&params);
  return status;
}

} // namespace

int main(int argc, char** argv) {
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  int parsed = _get_params(display, argc, argv, &params);
  // Standard output is kept for the JSON document from here on, also when the parse failed.
  if (params.json) display.keep_standard_output_clean();
  if (parsed != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(&params);
    return finish_document(display, params, 1, nullptr);
  }

  _display_app_version(display);

  const COMMANDS any_command = COMMAND_DISCOVER | COMMAND_UPDATE | COMMAND_LIST_BUILDS |
                               COMMAND_GET_BUILD | COMMAND_INFO | COMMAND_CHECK_BIRDFILE |
                               COMMAND_FINGERPRINT | COMMAND_Z | COMMAND_GET_JWT |
                               COMMAND_LIST_LOCAL_BUILDS | COMMAND_HISTORY;
  if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(any_command)) {
    _display_copyright(display);
    _display_usage(params.log_mask_given, params.help);
    _release_params(&params);
    return 0;
  }

  std::string storage = prepare_storage(display, params);
  if (storage.empty()) return finish_document(display, params, 1, nullptr);

  // From here on SIGINT, SIGTERM and SIGHUP stop the operations at their next safe point;
  // the run then ends with 128 + the signal, after its summary.
  StopToken stop;
  StopSignals signals(stop);
  Updater updater(params.server_url.c_str(), storage.c_str(), display);
  updater.stop = &stop;
  updater.history_message = params.log_message;
  int status = run(display, params, updater);
  if (stop.Requested()) status = StopExitStatus(stop.Signal());
  return finish_document(display, params, status, &stop);
}
