#pragma once
// The documents --json prints instead of the result displays: one JSON object on one line,
// ended by a line feed. Serial numbers are texts of eight upper-case hexadecimal digits, as
// everywhere else the tool shows them.

#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdaterFleet.h"

#include <map>
#include <string>
#include <vector>

// {"serial": "40F5849A", "builds": [{"build": "99528558", "version": "2.10.5"}, ...]}: the
// builds (build number text to version text) in the order the build list shows them, newest
// version first.
std::string _json_builds(const std::map<std::string, std::string>& builds, unsigned int serial);
// {"serial": "40F5849A", "token": "..."}.
std::string _json_jwt(const std::string& token, unsigned int serial);

// Discovery (-D): {"transport": "USB", "devices": [{"serial": "40F5849A", "model": "...",
// "model_number": 19, "version": "2.10.4", "build": 20261212, "name": "...", "module": 4,
// "router": 4, "transport": "TCPIP", "ip": "10.0.0.2", "error": 0}, ...]} in list order. The
// transports are "USB", "TCPIP" or "Unknown"; "ip" is there for TCP/IP entries, "address"
// (the I2C address) for modules found behind a router. "error" is 0 for a module read whole
// and the error code of the failed read otherwise; a version or build that was not read is
// null.
std::string _json_devices(const std::vector<DeviceInfo>& devices, linkType transport);

// The fingerprint (-N): {"fingerprint": ["12345678", "9ABCDEF0", "01234567", "FEDCBA98"]},
// the four words as eight upper-case hexadecimal digits each, in the order the text display
// shows them.
std::string _json_fingerprint(const Fingerprint& fingerprint);

// A fleet update (-U --all): {"updated": 6, "failed": 1, "skipped": 0, "already": 1, "modules":
// [{"serial": "40F5849A", "model": "TS-IO4", "transport": "USB", "version_before": "2.9.12",
// "build_before": 99520001, "version_after": "2.10.5", "build": 99528558, "result":
// "updated", "reason": "", "seconds": 3.2, "history": "recorded"}, ...]} in discovery order. A
// version or build that is not known is null; "result" is "updated", "failed", "skipped",
// "already" (the module runs the build already and was left alone) or "interrupted". The
// document also counts the "interrupted" modules, and each of them tells what it was left in
// ("left_in": "firmware", "loader" or "boot_rom") and "next", what to run next. "history" says
// whether the module's attempts are in the update history: "recorded", "missing" (the history
// could not be written) or "none" (nothing was attempted).
std::string _json_fleet(const std::vector<FleetModule>& modules);

// A single update or recovery (-U) that did not succeed, from its `result` (null: it never
// began): {"command": "update", "serial": "40F5849A", "result": "failed", "stage":
// "firmware_transfer"} or, stopped on request, {..., "result": "interrupted", "stage": ...,
// "left_in": "loader", "next": "left in its loader: run -U -d 40F5849A again, or -U -t
// RECOVER"}; "stage" is the stage it ended in. `serial` 0 (a recovery that found none)
// writes null.
std::string _json_update(unsigned int serial, const UpdaterResult* result,
                         const Interruption& interruption, const char* command);

// A command that names no document of its own: {"command": "download", "serial": "40F5849A"}
// (serial 0 writes none), or {} for no command.
std::string _json_command(const char* command, unsigned int serial);

// `document` (JSON objects each ended by a line feed, or empty for {}) with the member
// "error": {"status": 1, "message": "..."} added at the end of its last object: the exit
// status and the message a person reads on the standard error stream.
std::string _json_with_error(const std::string& document, int status, const std::string& message);
