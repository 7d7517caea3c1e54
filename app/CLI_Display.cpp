/*
 * Draws the updater's command-line output. Information lines go to info_stream, which is standard
 * output until keep_standard_output_clean points it at standard error; error lines always go to
 * standard error. The progress bar, spinner and fleet board rewrite the current line with carriage
 * returns, and the board also uses terminal escape sequences; none of them draws anything unless
 * info_stream is a terminal. Events that carry a result are kept per operation for last_result,
 * and the first error line is kept for first_error. The free functions turn the driver's results
 * into information-level lines through any UpdaterDisplayInterface.
 */
#include "app/CLI_Display.h"

#include "link/aDefs.h"
#include "link/aLinkTypeName.h"
#include "server/UpdateServerRequest.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Width of a full bar without label, and the longest label that leaves a bar of at least
// one character.
constexpr int kBarWidth = 69;
// 64 columns. The label's " (" and ") " take 4 more, so a 64-character label leaves 69 - 64 - 4 =
// 1 column of bar.
constexpr int kMaxLabel = kBarWidth - 4 - 1;
// Width of the blanking that ends a progress or spinner line.
constexpr int kBlankWidth = 88;

bool is_terminal(FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

// Writes 88 spaces between two carriage returns and leaves the cursor at the start of the cleared
// line. That is wider than the 82 columns a progress line reaches at 100%, with or without a
// label.
void blank_line(FILE* stream) {
  fprintf(stream, "\r%*s\r", kBlankWidth, " ");
}

} // namespace

// Unbuffered streams make a line drawn with a carriage return and no line feed appear at once.
// They also keep standard output and standard error lines in the order they were written.
CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

// Starting draws nothing, because the first update_progress draws the bar. Ending blanks the bar's
// line so that the next message starts on an empty line.
void CLI_Display::display_progress(bool start) {
  if (!is_terminal(info_stream)) return;
  if (!start) blank_line(info_stream);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!is_terminal(info_stream)) return;
  // Each bar prints the first `filled` characters of this text with %.*s, so filled may range from
  // 0 to 69.
  static const char bar[] = "=====================================================================";
  static_assert(sizeof(bar) - 1 == kBarWidth, "bar text is one full bar");

  // A fraction outside 0..1 (or not a number) would make the bar longer than the line or
  // give a negative field width; show it as the nearest end instead.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;

  int label_len = 0;
  // strnlen reads at most 65 characters, so a long label is never scanned to its end; anything
  // past 64 characters is then cut off.
  if (label != nullptr) label_len = static_cast<int>(strnlen(label, kMaxLabel + 1));
  if (label_len > kMaxLabel) label_len = kMaxLabel;

  int width = label != nullptr ? kBarWidth - label_len - 4 : kBarWidth;
  // For example, fraction 0.5 without a label gives width 69, filled 34, percent 50 and blanks 34,
  // so 34 + 1 for '>' + 34 fill the 69 columns. The casts truncate, so 0.999 shows 99%.
  int filled = static_cast<int>(width * fraction);
  int percent = static_cast<int>(fraction * 100);
  // At 100% the blank field is -1 wide: printf shows it as a single blank.
  int blanks = width - filled - 1;
  if (label != nullptr)
    fprintf(info_stream, "\r (%.*s) [%.*s>%*s] (%3d%% ) ", label_len, label, filled, bar, blanks,
            "", percent);
  else
    fprintf(info_stream, "\r[%.*s>%*s] (%3d%% ) ", filled, bar, blanks, "", percent);
}

// Each active call draws the next of eight frames, one to five dots and back, followed by six
// spaces that erase what a longer previous frame left. It ends with a carriage return so the next
// message overwrites the line. Off a terminal nothing is drawn and the frame does not advance.
void CLI_Display::update_spinner(bool active, const char* label) {
  static const char* const frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
  // Static, so every CLI_Display shares one frame sequence.
  static unsigned counter = 0;
  if (!is_terminal(info_stream)) return;
  if (!active) {
    blank_line(info_stream);
    return;
  }
  if (label != nullptr)
    fprintf(info_stream, "\r (%s) %s      \r", label, frames[counter]);
  else
    fprintf(info_stream, "\r %s      \r", frames[counter]);
  counter = (counter + 1) % 8;
}

void CLI_Display::info_message(const char* text) {
  fprintf(info_stream, "%s\n", text != nullptr ? text : "");
}

// Errors go to standard error even when information lines go there too. Only a non-empty first
// text is kept: a null or empty text leaves first_error_ empty, so a later error can still become
// the first.
void CLI_Display::error_message(const char* text) {
  fprintf(stderr, "%s\n", text != nullptr ? text : "");
  if (first_error_.empty() && text != nullptr) first_error_ = text;
}

void CLI_Display::event(const UpdaterEvent& event) {
  // Only Result events are kept, one per operation, and a later result of the same operation
  // replaces the earlier one.
  if (event.kind == UpdaterEvent::Kind::Result) results_[event.result.operation] = event.result;
}

const UpdaterResult* CLI_Display::last_result(UpdaterOperation operation) const {
  const auto found = results_.find(operation);
  // The pointer refers to the element inside results_, so a later result of the same operation
  // changes what it shows.
  return found != results_.end() ? &found->second : nullptr;
}

void _display_builds(UpdaterDisplayInterface& display, std::map<std::string, std::string>& builds,
                     unsigned int serial) {
  // An empty map gives only the "No builds found" line. Otherwise %-15.15s pads and cuts both
  // columns to 15 characters.
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "No builds found for device [%08X]",
                    serial);
    return;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& build : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", build.first.c_str(),
                    build.second.c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]",
                  fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                  fingerprint.words[3]);
}

// The header follows `transport`, but each device's line follows its own spec.type, and only
// TCP/IP lines carry the bracketed address. A serial mismatch is checked before the error code, so
// a mismatching module shows only the mismatch.
void _display_device_list(UpdaterDisplayInterface& display, std::vector<DeviceInfo>& devices,
                          linkType transport) {
  const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
  const char* title = aLinkType_Key(transport);
  display.message(INFO, "Discovered Devices: (%s)", title);
  if (devices.empty()) {
    display.message(INFO, "    No devices found.");
    return;
  }
  if (transport == LINKTYPE_USB)
    display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)"
                          "    Device Name");
  else
    display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)"
                          "   [IP address]       Device Name");

  for (const DeviceInfo& device : devices) {
    const linkSpec& spec = device.spec;
    const char* model = aDefs_GetModelName(static_cast<int>(spec.model));
    // A model number with no known name prints as an empty column, since %-12s needs a valid
    // string.
    if (model == nullptr) model = "";
    if (spec.type == LINKTYPE_TCPIP) {
      // The address is kept in network byte order: its bytes are the dotted form in order.
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(&spec.t.ip.ip_address);
      char address[20];
      snprintf(address, sizeof(address), "[%u.%u.%u.%u]", ip[0], ip[1], ip[2], ip[3]);
      // A module that could not be read is never shown with the zeros of what was not read
      // as if they were its version and build.
      if (device.serial_mismatch) {
        display.message(
            INFO, "    %08X  [Error (%d): Serial number mismatch, module %08X answers here]  %s",
            spec.serial_num, device.error, device.reported_serial, address);
        continue;
      }
      if (device.error != 0) {
        display.message(INFO, "    %08X  [Error (%d): Could not read this device]  %s",
                        spec.serial_num, device.error, address);
        continue;
      }
      display.message(
          INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)        %-17s  %s",
          spec.serial_num, spec.module, spec.router, model, device.version_major,
          device.version_minor, device.version_patch, device.build, address, device.name.c_str());
    } else if (device.serial_mismatch) {
      // Lines of other transports have no address column.
      display.message(INFO,
                      "    %08X  [Error (%d): Serial number mismatch, module %08X answers here]",
                      spec.serial_num, device.error, device.reported_serial);
    } else if (device.error != 0) {
      display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                      spec.serial_num, device.error);
    } else {
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)         %s",
                      spec.serial_num, spec.module, spec.router, model, device.version_major,
                      device.version_minor, device.version_patch, device.build,
                      device.name.c_str());
    }
  }
}

// The token goes through "%s", so any percent sign in it is printed rather than read as a
// conversion.
void _display_jwt(UpdaterDisplayInterface& display, std::string token) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", token.c_str());
}

namespace {

// "-" for what was not read.
std::string or_dash(const std::string& text) {
  return text.empty() ? "-" : text;
}

} // namespace

// Off a terminal only `lines` are printed, each after its module's serial number, and error lines
// go to standard error. A line whose module index is past the end of `modules` is dropped. On a
// terminal `lines` are ignored and the board is redrawn.
void CLI_Display::fleet_progress(const std::vector<FleetModule>& modules,
                                 const std::vector<FleetLine>& lines) {
  if (!is_terminal(info_stream)) {
    for (const FleetLine& line : lines) {
      if (line.module >= modules.size()) continue;
      fprintf(line.error ? stderr : info_stream, "%08X: %s\n",
              modules[line.module].device.spec.serial_num, line.text.c_str());
    }
    return;
  }
  // Back to the board's first line, then every line again.
  if (board_lines != 0) fprintf(info_stream, "\r\033[%zuA", board_lines);
  for (const FleetModule& module : modules) {
    // The fraction is capped at 1 and rounded, not truncated, so 0.994 shows 99% and 0.996 shows
    // 100%.
    const int percent = static_cast<int>(std::lround(std::fmin(module.fraction, 1.0) * 100));
    // ESC [2K clears the whole line before it is rewritten, so a shorter stage name leaves no
    // characters from the last draw.
    fprintf(info_stream, "\r\033[2K    %08X  %-12s %-10s %3d%%\n", module.device.spec.serial_num,
            module.device.model_name.c_str(), module.stage.c_str(), percent);
  }
  // Kept so that the next call moves up this many lines to reach the board's first line.
  board_lines = modules.size();
}

void _display_fleet_summary(UpdaterDisplayInterface& display,
                            const std::vector<FleetModule>& modules) {
  // A module still Pending counts as failed. Each module adds to at most one count, and outcomes
  // not tested here, such as Planned, add to none.
  unsigned updated = 0, failed = 0, skipped = 0, already = 0, interrupted = 0;
  for (const FleetModule& module : modules) {
    if (module.outcome == FleetOutcome::Updated) ++updated;
    if (module.outcome == FleetOutcome::Already) ++already;
    if (module.outcome == FleetOutcome::Failed || module.outcome == FleetOutcome::Pending) ++failed;
    if (module.outcome == FleetOutcome::Skipped) ++skipped;
    if (module.outcome == FleetOutcome::Interrupted) ++interrupted;
  }
  // The counts of modules left alone and of modules interrupted are added only when there are
  // some.
  std::string counts;
  // For example, 3 updated, 0 failed, 1 skipped and 2 already gives "Fleet update: 3 updated, 0
  // failed, 1 skipped, 2 already".
  if (already != 0) counts += ", " + std::to_string(already) + " already";
  if (interrupted != 0) counts += ", " + std::to_string(interrupted) + " interrupted";
  display.message(UpdaterDisplayInterface::LEVEL_INFO,
                  "Fleet update: %u updated, %u failed, %u skipped%s", updated, failed, skipped,
                  counts.c_str());
  display.message(UpdaterDisplayInterface::LEVEL_INFO,
                  "    Device    Model        Before       After        Build       Result   "
                  "Seconds  Reason");
  for (const FleetModule& module : modules) {
    const std::string build = module.build != 0 ? std::to_string(module.build) : "-";
    display.message(
        UpdaterDisplayInterface::LEVEL_INFO, "    %08X  %-12s %-12s %-12s %-10s  %-8s %7.1f  %s",
        module.device.spec.serial_num, module.device.model_name.c_str(),
        or_dash(module.version_before).c_str(), or_dash(module.version_after).c_str(),
        build.c_str(), FleetOutcomeText(module.outcome), module.seconds, module.reason.c_str());
  }
}
