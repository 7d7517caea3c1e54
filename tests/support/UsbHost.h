#pragma once
// Runs a command over emulated USB without hosting the bus in the test process: the command
// runs under peers/simmodule_usbhost (built with umockdev), which plugs in the simulated
// modules named here and ends with the command's exit status. The host's report of what each
// module went through is read back after the run.

#include "tests/support/RunTool.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

struct UsbHostModule {
  uint32_t serial = 0;
  // Further host options for this module, e.g. {"--version", "2.12.1", "--fault", "..."}.
  std::vector<std::string> options;
};

struct UsbHostResult {
  ToolResult run;
  // Per module (by serial number as "%08X"): the host's report as key -> value ("plugs",
  // "present", "claims", "bytes_out", "bytes_in", "reboots", "version", "build").
  std::map<std::string, std::map<std::string, std::string>> modules;
};

// The host's command line for `modules` and `command`, the report written to `reportPath`.
inline std::vector<std::string> UsbHostCommand(const std::vector<UsbHostModule>& modules,
                                               const std::vector<std::string>& command,
                                               const std::string& reportPath) {
  std::vector<std::string> args = {std::string(BINARY_DIR) + "/peers/simmodule_usbhost"};
  for (const UsbHostModule& module : modules) {
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", module.serial);
    args.insert(args.end(), {"--module", serial});
    args.insert(args.end(), module.options.begin(), module.options.end());
  }
  if (!reportPath.empty()) args.insert(args.end(), {"--report", reportPath});
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

inline UsbHostResult RunOverUsb(const std::vector<UsbHostModule>& modules,
                                const std::vector<std::string>& command,
                                const std::vector<std::pair<std::string, std::string>>& env = {},
                                int limitSeconds = 120) {
  char pattern[] = "/tmp/usbhost_report.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  const std::string reportPath = pattern;
  UsbHostResult result;
  result.run = RunTool(UsbHostCommand(modules, command, reportPath), env, limitSeconds);
  std::ifstream report(reportPath);
  std::string line;
  while (std::getline(report, line)) {
    std::istringstream words(line);
    std::string word, serial;
    words >> word >> serial;
    if (word != "module") continue;
    while (words >> word) {
      const size_t at = word.find('=');
      if (at != std::string::npos) result.modules[serial][word.substr(0, at)] = word.substr(at + 1);
    }
  }
  unlink(reportPath.c_str());
  return result;
}
