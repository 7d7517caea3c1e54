#pragma once
// Runs the updater binary as a child of a test that hosts emulated devices (umockdev): the
// child inherits the preload library and the testbed's environment, so its device accesses
// reach this process's handlers. While the child runs, `tick` is called every 20 ms on the
// test's thread, to change the emulated world the way hardware would (a device that appears
// when a boot ROM jumps into a loaded program, a device that leaves when it restarts).

#include "tests/support/RunTool.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

inline ToolResult RunHosted(const std::vector<std::string>& args, const std::function<void()>& tick,
                            int limit_seconds = 120) {
  std::future<ToolResult> tool = std::async(
      std::launch::async, [&args, limit_seconds] { return RunTool(args, {}, limit_seconds); });
  while (tool.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    if (tick) tick();
  return tool.get();
}
