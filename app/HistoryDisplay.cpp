/*
 * Reads the update attempts of one module, or of all modules, from the store's history file and
 * shows them as a table or as one JSON document. A store with no history file gives no rows and no
 * error. A file that cannot be opened or listed gives an error line and false. Zero serials,
 * routers and builds mean not known: "-" in the table, and an empty text or null in JSON.
 */
#include "app/HistoryDisplay.h"

#include "app/BuildPath.h"
#include "app/JsonWriter.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

std::string or_dash(const std::string& text) {
  return text.empty() ? "-" : text;
}

std::string build_or_dash(uint32_t build) {
  return build != 0 ? std::to_string(build) : "-";
}

std::string serial_text(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

} // namespace

bool _read_history(UpdaterDisplayInterface& display, const std::string& store_dir, uint32_t serial,
                   std::vector<HistoryRow>& rows) {
  const std::string path = BuildPath(store_dir.c_str(), UpdateHistory::FILE_NAME, nullptr);
  struct stat info;
  // When stat fails, rows is left as it was passed in and no message is shown.
  if (stat(path.c_str(), &info) != 0) return true; // nothing was ever recorded here
  UpdateHistory history;
  std::string why;
  // List runs only after Open succeeds, and `why` holds the reason of whichever call failed.
  if (!history.Open(path, &why) || !history.List(serial, 0, rows, &why)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Could not read the update history %s: %s", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

void _display_history(UpdaterDisplayInterface& display, const std::vector<HistoryRow>& rows) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Update history: %zu attempts", rows.size());
  display.message(UpdaterDisplayInterface::LEVEL_INFO,
                  "    Started               Device    Operation  Before       After        "
                  "Build       Result       Seconds  Reason; message");
  for (const HistoryRow& row : rows) {
    std::string notes = row.reason;
    // Reason and message are joined with "; " only when both are present. "timeout" and "retry"
    // give "timeout; retry", and a message alone stands by itself.
    if (!row.message.empty()) notes += (notes.empty() ? "" : "; ") + row.message;
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "    %-20s  %-8s  %-9s  %-12s %-12s %-10s  %-11s %8.1f  %s",
                    row.started.c_str(), row.serial != 0 ? serial_text(row.serial).c_str() : "-",
                    row.operation.c_str(), or_dash(row.version_before).c_str(),
                    or_dash(row.version_after).c_str(), build_or_dash(row.build_after).c_str(),
                    HistoryResultText(row.result), row.seconds, notes.c_str());
  }
}

std::string _json_history(const std::vector<HistoryRow>& rows) {
  JsonWriter json;
  json.begin_object().key("attempts").begin_array();
  for (const HistoryRow& row : rows) {
    json.begin_object();
    json.key("id").number(static_cast<uint64_t>(row.id));
    json.key("started").value(row.started).key("ended").value(row.ended);
    json.key("host").value(row.host).key("user").value(row.user);
    json.key("tool_version").value(row.tool_version).key("operation").value(row.operation);
    // A serial of 0 is written as an empty text, while a router of 0 below is written as null.
    json.key("serial").value(row.serial != 0 ? serial_text(row.serial) : "");
    json.key("model").value(row.model).key("transport").value(row.transport);
    json.key("place").value(row.place).key("router");
    if (row.router != 0)
      json.value(serial_text(row.router));
    else
      json.null();
    json.key("version_before").value(row.version_before).key("build_before");
    if (row.build_before != 0)
      json.number(row.build_before);
    else
      json.null();
    json.key("version_after").value(row.version_after).key("build_after");
    if (row.build_after != 0)
      json.number(row.build_after);
    else
      json.null();
    json.key("file").value(row.file_name).key("sha256").value(row.file_sha256);
    json.key("key_id").value(row.key_id).key("result").value(HistoryResultText(row.result));
    // Seconds get two decimals, so 3.2 is written as 3.20.
    json.key("reason").value(row.reason).key("seconds").fixed(row.seconds, 2);
    json.key("message").value(row.message).end_object();
  }
  json.end_array().end_object();
  return json.text() + "\n";
}
