#pragma once
// Console display: information lines on standard output, error lines on standard error,
// progress bar and spinner with the information lines, and only when they go to a terminal.

#include "app/UpdaterDisplayInterface.h"
#include "link/discover.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdaterFleet.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class CLI_Display : public UpdaterDisplayInterface {
public:
  // Makes standard output and standard error unbuffered.
  CLI_Display();
  ~CLI_Display() = default;
  CLI_Display(const CLI_Display&) = default;
  CLI_Display& operator=(const CLI_Display&) = default;

  void display_progress(bool start) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  // Keeps the result of each operation, for the documents of --json; progress is drawn by
  // update_progress and the fleet's board.
  void event(const UpdaterEvent& event) override;
  // The result of the last `operation` that ended; null when none did.
  const UpdaterResult* last_result(UpdaterOperation operation) const;

  // Sends information lines, progress and spinner to standard error instead of standard
  // output, which then carries only what the caller writes to it itself (--json).
  void keep_standard_output_clean() { info_stream = stderr; }
  // The first error line shown, without its line end: what a failed run tells a person
  // first (the later errors follow from it). Empty when none was shown.
  const std::string& first_error() const { return first_error_; }
  // The documents the run writes to standard output at its end (--json), in the order they
  // were held (the fingerprint's comes before the other command's).
  void hold_document(const std::string& document) { document_ += document; }
  const std::string& document() const { return document_; }

  // The progress of a fleet update (-U --all). On a terminal: one line per module (serial
  // number, model, stage, percentage), redrawn in place; `lines` are not shown there (the
  // summary tells the reasons). Elsewhere: each of `lines` after its module's serial number.
  void fleet_progress(const std::vector<FleetModule>& modules, const std::vector<FleetLine>& lines);

private:
  FILE* info_stream = stdout;
  size_t board_lines = 0; // lines of the fleet's board drawn last
  std::string first_error_;
  std::string document_;
  std::map<UpdaterOperation, UpdaterResult> results_;
};

// Result displays of the driver, written at information level through `display`.

// The builds of a device (build number text to version text), newest version first.
void _display_builds(UpdaterDisplayInterface& display, std::map<std::string, std::string>& builds,
                     unsigned int serial);
// "[ %08X %08X %08X %08X ]" with the four words in order.
void _display_fingerprint(UpdaterDisplayInterface& display, Fingerprint& fingerprint);
// The discovered modules under a title naming `transport`; each line's layout follows the
// entry's own transport.
void _display_device_list(UpdaterDisplayInterface& display, std::vector<DeviceInfo>& devices,
                          linkType transport);
void _display_jwt(UpdaterDisplayInterface& display, std::string token);
// The end of a fleet update: the counts, then per module its serial number, model, version
// before and after, build, result, seconds and the reason it failed or was skipped.
void _display_fleet_summary(UpdaterDisplayInterface& display,
                            const std::vector<FleetModule>& modules);
