#pragma once
// The update history (--history): read from the store's history.db and shown newest first,
// as a table like the fleet summary or as one JSON document.

#include "app/UpdaterDisplayInterface.h"
#include "store/UpdateHistory.h"

#include <cstdint>
#include <string>
#include <vector>

// The rows of module `serial` (0: every module) from the history in `store_dir`, newest
// first. A store without a history has no rows. False after an error message naming the
// file and the reason when the history cannot be read.
bool _read_history(UpdaterDisplayInterface& display, const std::string& store_dir, uint32_t serial,
                   std::vector<HistoryRow>& rows);

// "Update history: N attempts", a header line and one line per attempt.
void _display_history(UpdaterDisplayInterface& display, const std::vector<HistoryRow>& rows);

// {"attempts": [{"id": 7, "started": "2026-12-13T07:12:45Z", "ended": "...", "host": "...",
// "user": "...", "tool_version": "2.12.2", "operation": "update", "serial": "40F5849A",
// "model": "...", "transport": "USB", "place": "USB bus 1 port 3", "router": null,
// "version_before": "2.9.12", "build_before": 99528000, "version_after": "2.10.5",
// "build_after": 99528558, "file": "...", "sha256": "...", "key_id": "", "result": "updated",
// "reason": "", "seconds": 3.20, "message": "..."}, ...]}, newest first. Texts not known are
// empty, builds and router not known are null.
std::string _json_history(const std::vector<HistoryRow>& rows);
