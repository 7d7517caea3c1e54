// Downloads of several modules at once, as the workers of "-G -U --all" make them: each thread
// an updater of its own downloading its module's build from one update server, against one
// module's download alone. Prints the median times of a few rounds, their ratio and the goal
// (all at once in at most 1.5 times one alone). Figures only.
//
//   bench_downloads URL STORE_DIR ROUNDS SERIAL...
//
// The server (peers/update_server.py, usually behind bench/latency_proxy.py) must offer a
// current build for every serial number; bench/bench_fleet.sh --download starts both.

#include "app/UpdaterDisplayInterface.h"
#include "bench/BenchSupport.h"
#include "updater/Updater.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shows nothing; counts the errors.
class QuietDisplay : public UpdaterDisplayInterface {
public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override {
    ++errors;
    fprintf(stderr, "bench_downloads: %s\n", text);
  }
  int errors = 0;
};

// Downloads the current build of every one of `serials`, each on a thread of its own; the
// seconds it took, or -1 when a download failed.
double downloadAtOnce(const std::string& url, const std::string& store,
                      const std::vector<unsigned>& serials) {
  std::vector<unsigned> builds(serials.size(), 0);
  std::vector<std::thread> threads;
  const bench::Clock::time_point start = bench::Clock::now();
  for (size_t i = 0; i < serials.size(); ++i)
    threads.emplace_back([&, i]() {
      QuietDisplay display;
      Updater updater(url.c_str(), store.c_str(), display);
      builds[i] = updater.Download_Firmware(serials[i], "", false, false);
    });
  for (std::thread& thread : threads)
    thread.join();
  const double seconds = bench::since(start);
  return std::count(builds.begin(), builds.end(), 0u) == 0 ? seconds : -1.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s URL STORE_DIR ROUNDS SERIAL...\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string store = argv[2];
  const int rounds = std::max(1, atoi(argv[3]));
  std::vector<unsigned> serials;
  for (int i = 4; i < argc; ++i)
    serials.push_back(static_cast<unsigned>(strtoul(argv[i], nullptr, 16)));

  std::vector<double> one, all;
  for (int round = 0; round < rounds; ++round) {
    one.push_back(downloadAtOnce(url, store, {serials[0]}));
    all.push_back(downloadAtOnce(url, store, serials));
    if (one.back() < 0 || all.back() < 0) {
      fprintf(stderr, "bench_downloads: a download failed\n");
      return 1;
    }
  }
  const double a = median(all), o = median(one);
  printf("Downloads from the update server (median of %d rounds)\n", rounds);
  printf("  one module alone                   %8.3f s\n", o);
  printf("  %zu modules at once                 %8.3f s   goal: at most 1.5 x one = %.3f s (%s)\n",
         serials.size(), a, 1.5 * o, a <= 1.5 * o ? "met" : "not met");
  printf("  ratio at once / one alone          %8.2f\n", a / o);
  return 0;
}
