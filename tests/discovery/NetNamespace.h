#pragma once
// Discovery sends multicast requests and beacons on every interface, so its tests never run
// in the test process's own network namespace. A test starts with
//
//   IN_PRIVATE_NETWORK();
//
// which, in the ordinary test process, runs the same test again in a child process that
// has a network namespace of its own and reports the child's result; the test body then
// runs only in that child. There the loopback interface is up, and a veth pair leads from
// the host end "hostside" (kHostAddress) to the module end "modside" (kModuleAddress) in a
// second namespace, the module network: a separate machine on the same subnet, where
// simulated modules run (started through `inModuleNetwork`). Both namespaces end with the
// test's child process; nothing they carry reaches the machine's own interfaces.
//
// Making a namespace needs root. Where it cannot be made, the test says so and is skipped.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace netns {

constexpr const char* kHostAddress = "10.77.0.1";   // the host end, "hostside"
constexpr const char* kModuleAddress = "10.77.0.2"; // the module end, "modside"
constexpr const char* kBroadcast = "10.77.0.255";
constexpr const char* kMarker = "TESSARINE_TEST_PRIVATE_NETWORK";
// A child that has not ended by then is stopped, so that a hanging search cannot outlive
// the test.
constexpr unsigned kChildLimitS = 200;
constexpr int kCannotUnshare = 77;

inline uint32_t address(const char* dotted) {
  in_addr value{};
  inet_pton(AF_INET, dotted, &value);
  return value.s_addr;
}

inline bool inside() {
  return std::getenv(kMarker) != nullptr;
}

// Runs one command line; false when it fails.
inline bool run(const std::string& command, std::string* failed) {
  if (std::system((command + " 2>&1").c_str()) == 0) return true;
  *failed = command;
  return false;
}

// The process that holds the module network open: it makes the namespace and waits until
// the test's child process, and with it the write end of its pipe, goes away.
inline pid_t& moduleNetworkHolder() {
  static pid_t holder = -1;
  return holder;
}

inline bool startModuleNetwork(std::string* failed) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
    *failed = "pipe";
    return false;
  }
  std::fflush(nullptr);
  const pid_t holder = fork();
  if (holder < 0) {
    *failed = "fork";
    return false;
  }
  if (holder == 0) {
    close(ready[0]);
    close(hold[1]);
    const char made = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    if (write(ready[1], &made, 1) != 1) _exit(1);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]); // hold[1] stays open, unseen by programs this process starts
  char made = 0;
  const bool ok = read(ready[0], &made, 1) == 1 && made == 1;
  close(ready[0]);
  if (!ok) {
    *failed = "cannot make the module network";
    return false;
  }
  moduleNetworkHolder() = holder;
  return true;
}

// The command line `arguments` run inside the module network.
inline std::vector<std::string> inModuleNetwork(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(),
                   {"/usr/bin/nsenter", "-t", std::to_string(moduleNetworkHolder()), "-n", "--"});
  return arguments;
}

inline std::string inModuleNetwork(const std::string& command) {
  return "nsenter -t " + std::to_string(moduleNetworkHolder()) + " -n -- " + command;
}

// Brings the child's namespace and the module network to the state described above.
inline bool build(std::string* failed) {
  return run("ip link set lo up", failed) &&
         run("ip link add hostside type veth peer name modside", failed) &&
         run(std::string("ip addr add ") + kHostAddress + "/24 dev hostside", failed) &&
         run("ip link set hostside up", failed) && startModuleNetwork(failed) &&
         run("ip link set modside netns " + std::to_string(moduleNetworkHolder()), failed) &&
         run(inModuleNetwork("ip link set lo up"), failed) &&
         run(inModuleNetwork(std::string("ip addr add ") + kModuleAddress + "/24 dev modside"),
             failed) &&
         run(inModuleNetwork("ip link set modside up"), failed);
}

// In the parent: runs the current test in a child inside a new network namespace.
inline void rerunInside() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0) << "cannot find the test executable";
  std::vector<std::string> arguments = {self, filter};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment.push_back(*entry);
  environment.push_back(std::string(kMarker) + "=1");
  std::vector<char*> argv, envp;
  for (std::string& argument : arguments)
    argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  for (std::string& entry : environment)
    envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << "cannot fork";
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kCannotUnshare);
    alarm(kChildLimitS); // survives exec: a child that hangs is ended by the signal
    execve(self, argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotUnshare)
    GTEST_SKIP() << "cannot make a private network namespace here (needs root); discovery "
                    "sends multicast and is tested only inside one";
  ASSERT_TRUE(WIFEXITED(status)) << "the test in its network namespace ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the test failed in its network namespace (above)";
}

} // namespace netns

// Runs the rest of the test body only inside a private network namespace.
#define IN_PRIVATE_NETWORK()                                                                       \
  do {                                                                                             \
    if (!netns::inside()) {                                                                        \
      netns::rerunInside();                                                                        \
      return;                                                                                      \
    }                                                                                              \
    std::string failed_;                                                                           \
    ASSERT_TRUE(netns::build(&failed_)) << "setting up the private network failed: " << failed_;   \
  } while (0)
