// How soon the tool finds a restarting module again, on an emulated USB bus (umockdev): one
// simulated module whose restarts (into its loader after LOAD, into its new firmware after
// REBOOT) take 0.3, 0.8 and 2 s, updated with "-U --all -f FILE" (64 KiB image), which also
// waits for the module to come back from REBOOT and reads what it runs then. Printed per
// restart time, medians of the runs:
// - LOAD to the firmware stage: from the module taking LOAD to the first request of the
//   firmware stage reaching its loader;
// - REBOOT to the read-back: from the module taking REBOOT to the end of the tool, whose last
//   step is reading the module again;
// - the whole update, as the tool ran;
// beside the goal for the first two: the module's own restart time plus 0.15 s.
//
//   umockdev-wrapper bench_find [runs per restart time, default 3] [image KiB, default 64]
//
// BENCH_UPDATER names another tool to time (an older build, to compare).
#include "peers/simmodule/UsbRack.h"
#include "tests/support/RunTool.h"
#include "tests/support/TestBird.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x2181F0EE;
constexpr uint8_t kLoad = 2;
constexpr uint8_t kReboot = 6;

// What the module saw, stamped on its own thread.
struct Stamps {
  std::mutex mutex;
  Clock::time_point load, firmware, reboot;
  bool loaded = false, firmwareSeen = false, rebooted = false;
};

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Run {
  bool ok = false;
  double toFirmware = 0, toReadBack = 0, whole = 0;
};

Run once(const std::string& tool, const fs::path& work, const fs::path& bird, int restartMs) {
  Run run;
  std::unique_ptr<simmodule::UsbRack> rack = simmodule::UsbRack::create();
  if (!rack) return run;
  auto stamps = std::make_shared<Stamps>();
  simmodule::RackModule module;
  module.serial = kSerial;
  module.restartDownMs = restartMs;
  module.upgradeStep = [stamps](uint8_t option, bool loaderRunning) {
    std::lock_guard<std::mutex> lock(stamps->mutex);
    const Clock::time_point now = Clock::now();
    if (option == kLoad && !loaderRunning && !stamps->loaded) {
      stamps->load = now;
      stamps->loaded = true;
    } else if (loaderRunning && stamps->loaded && !stamps->firmwareSeen) {
      stamps->firmware = now;
      stamps->firmwareSeen = true;
    } else if (option == kReboot && !stamps->rebooted) {
      stamps->reboot = now;
      stamps->rebooted = true;
    }
  };
  if (!rack->add(module)) return run;
  const fs::path home = work / ("home_" + std::to_string(restartMs));
  fs::create_directories(home);
  const Clock::time_point start = Clock::now();
  const ToolResult result =
      RunTool({tool, "-U", "--all", "-f", bird.string(), "-i", home.string()}, {}, 120);
  const Clock::time_point end = Clock::now();
  if (result.status != 0) {
    std::fprintf(stderr, "bench_find: the update failed (%d):\n%s%s\n", result.status,
                 result.out.c_str(), result.err.c_str());
    return run;
  }
  std::lock_guard<std::mutex> lock(stamps->mutex);
  if (!stamps->loaded || !stamps->firmwareSeen || !stamps->rebooted) return run;
  run.ok = true;
  run.toFirmware = seconds(stamps->load, stamps->firmware);
  run.toReadBack = seconds(stamps->reboot, end);
  run.whole = seconds(start, end);
  return run;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int kib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  const char* other = std::getenv("BENCH_UPDATER");
  const std::string tool = other && *other ? other : UPDATER_EXE;
  if (!simmodule::UsbRack::create()) {
    std::fprintf(stderr, "bench_find: run it under umockdev-wrapper\n");
    return 77;
  }
  char pattern[] = "/tmp/bench_find.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path work = pattern;
  test_bird::PeerBird peer;
  peer.build = "7000";
  peer.firmware_bytes = static_cast<size_t>(kib) * 1024;
  peer.second_bytes = 64;
  const fs::path bird = work / "fleet.bird";
  if (test_bird::writePeerBird(bird, peer).empty()) {
    std::fprintf(stderr, "bench_find: the BIRD file could not be written\n");
    return 1;
  }
  std::printf("Finding a restarting module again over emulated USB (%d KiB image, median of %d)\n",
              kib, runs);
  std::printf("  tool: %s\n", tool.c_str());
  std::printf("  restart  LOAD->firmware  goal     REBOOT->read-back  goal     whole update\n");
  int status = 0;
  for (int restartMs : {300, 800, 2000}) {
    std::vector<double> toFirmware, toReadBack, whole;
    for (int i = 0; i < runs; ++i) {
      const Run run = once(tool, work, bird, restartMs);
      if (!run.ok) {
        status = 1;
        continue;
      }
      toFirmware.push_back(run.toFirmware);
      toReadBack.push_back(run.toReadBack);
      whole.push_back(run.whole);
    }
    if (toFirmware.empty()) {
      std::printf("  %5.1f s  (no run succeeded)\n", restartMs / 1000.0);
      continue;
    }
    const double goal = restartMs / 1000.0 + 0.15;
    const double firmware = median(toFirmware), readBack = median(toReadBack);
    std::printf("  %5.1f s  %8.2f s     %4.2f s %-3s %8.2f s        %4.2f s %-3s %8.2f s\n",
                restartMs / 1000.0, firmware, goal, firmware <= goal ? "met" : "not", readBack,
                goal, readBack <= goal ? "met" : "not", median(whole));
  }
  fs::remove_all(work);
  return status;
}
