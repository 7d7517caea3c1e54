// simmodule_usbhost: plugs simulated modules into an emulated USB bus and runs a command
// that sees them as USB devices; ends with the command's exit status.
//
//   simmodule_usbhost [--module SERIAL [--model N] [--product ID] [--version X.Y.Z]
//                      [--build N] [--name TEXT] [--fault NAME] [--block-size N]
//                      [--restart-ms N] [--memory-out PATH] [--loader] [--loader-unset]]...
//                     [--report PATH]
//                     -- COMMAND [ARG...]
//
// Each --module starts a whole module (see UsbRack.h) with the serial number SERIAL
// (hexadecimal); the options after it apply to it. --loader starts the module in its
// loader (it takes firmware without a LOAD), as one left there by an interrupted update;
// --loader-unset makes its loader show the unset serial number DEADDEAD until REBOOT. The
// command runs as a child and inherits umockdev's preload and the testbed's environment, so the
// libusb inside it (and inside any process it starts) finds the modules, and its ioctls are
// answered here. A restart of a module (into its loader, or after REBOOT) takes its device off the
// bus and plugs it in again. With --report, one line per module is written to PATH once the command
// has ended (UsbRack::reportText), so a caller can check what the modules went through.
//
// The host puts itself under umockdev-wrapper when it is not already.
#include "peers/simmodule/UsbRack.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t childPid = 0;

void forward(int signal) {
  if (childPid > 0) kill(childPid, signal);
}

int usage() {
  std::fprintf(stderr,
               "usage: simmodule_usbhost [--module SERIAL [--model N] [--product ID] "
               "[--version X.Y.Z] [--build N] [--name TEXT] [--fault NAME] [--block-size N] "
               "[--restart-ms N] [--memory-out PATH] [--loader] [--loader-unset]]... "
               "[--report PATH] -- COMMAND [ARG...]\n");
  return 2;
}

// Runs this program again under umockdev-wrapper. Returns only on failure.
int wrapSelf(char** argv) {
  if (std::getenv("SIMMODULE_USBHOST_WRAPPED")) {
    std::fprintf(stderr, "simmodule_usbhost: umockdev's preload is not active\n");
    return 77;
  }
  setenv("SIMMODULE_USBHOST_WRAPPED", "1", 1);
  // The preload comes before a sanitizer runtime in the list of loaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string("verify_asan_link_order=0") + (asan && *asan ? std::string(":") + asan : "");
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
  for (char** a = argv + 1; *a; ++a)
    args.push_back(*a);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::fprintf(stderr, "simmodule_usbhost: cannot run umockdev-wrapper: %s\n",
               std::strerror(errno));
  return 77;
}

bool number(const char* text, int base, unsigned long limit, unsigned long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, base);
  return *text != '\0' && *end == '\0' && errno == 0 && *value <= limit;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<simmodule::RackModule> modules;
  std::string reportPath;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) return usage();
    ++i;
    unsigned long n = 0;
    if (arg == "--report") {
      reportPath = value;
      continue;
    }
    if (arg == "--loader" || arg == "--loader-unset") {
      // Switches: they take no value.
      --i;
      if (modules.empty()) return usage();
      if (arg == "--loader")
        modules.back().loaderFromStart = true;
      else
        modules.back().loaderShowsUnset = true;
      continue;
    }
    if (arg == "--module") {
      if (!number(value, 16, 0xFFFFFFFFul, &n)) return usage();
      modules.emplace_back();
      modules.back().serial = static_cast<uint32_t>(n);
      continue;
    }
    if (modules.empty()) return usage();
    simmodule::RackModule& m = modules.back();
    if (arg == "--model" && number(value, 0, 255, &n)) {
      m.model = static_cast<uint8_t>(n);
    } else if (arg == "--product" && number(value, 0, 0xFFFF, &n)) {
      m.product = static_cast<uint16_t>(n);
    } else if (arg == "--version") {
      m.version = value;
    } else if (arg == "--build" && number(value, 10, 0xFFFFFFFFul, &n)) {
      m.build = static_cast<uint32_t>(n);
    } else if (arg == "--name") {
      m.name = value;
    } else if (arg == "--fault") {
      if (!simmodule::UpgradePersona::faultByName(value, &m.fault)) return usage();
    } else if (arg == "--block-size" && number(value, 0, 0xFFFF, &n)) {
      m.blockSize = static_cast<uint16_t>(n);
    } else if (arg == "--restart-ms" && number(value, 10, 600000, &n)) {
      m.restartDownMs = static_cast<int>(n);
    } else if (arg == "--memory-out") {
      m.memoryPath = value;
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc) return usage();
  char** command = argv + i + 1;

  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || !std::strstr(preload, "libumockdev-preload")) return wrapSelf(argv);

  std::unique_ptr<simmodule::UsbRack> rack = simmodule::UsbRack::create();
  if (!rack) {
    std::fprintf(stderr, "simmodule_usbhost: cannot make the emulated USB bus\n");
    return 77;
  }
  for (const simmodule::RackModule& m : modules)
    if (!rack->add(m)) return 1;

  // The command gets the terminal's signals itself; the host waits for it to end, and
  // passes on a request to end that reaches the host alone.
  struct sigaction passOn {};
  passOn.sa_handler = forward;
  sigemptyset(&passOn.sa_mask);
  sigaction(SIGTERM, &passOn, nullptr);
  sigaction(SIGHUP, &passOn, nullptr);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, command[0], nullptr, &attributes, command, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "simmodule_usbhost: cannot run %s: %s\n", command[0], std::strerror(rc));
    return 127;
  }
  childPid = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  childPid = 0;
  const int exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : 1;
  if (!reportPath.empty()) {
    const std::string temporary = reportPath + ".part";
    std::ofstream(temporary) << rack->reportText();
    std::rename(temporary.c_str(), reportPath.c_str());
  }
  rack.reset();
  return exitStatus;
}
