// A module whose device node the system refuses to open: the library says so (not "not
// found"), and the updater's message names the udev rule and the group that give access.
//
// The refusal is real: the emulated node is made mode 000 and a child process gives up the
// capabilities that let root ignore file modes, so the kernel refuses the open as it refuses
// a user outside plugdev.
#include "app/UpdaterDisplayInterface.h"
#include "device/Module.h"
#include "link/discover.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/ScratchDir.h"
#include "tests/usb/UsbSupport.h"
#include "updater/Updater.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace usbtest {
namespace {

namespace fs = std::filesystem;

// Leaves the effective capabilities without those that override file modes.
bool dropFileModeOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs `check` in a child process without the override; its exit status: 0 when every
// check held, 2 when the override could not be given up.
int runRefused(const std::function<bool()>& check) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!dropFileModeOverride()) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class UsbPermissionTest : public UsbTest {
protected:
  // Makes every emulated device node of the bus mode 000.
  void refuseNodes() {
    const char* root = getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    size_t nodes = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "dev/bus/usb/001")) {
      ASSERT_EQ(chmod(entry.path().c_str(), 0), 0) << entry.path();
      ++nodes;
    }
    ASSERT_GT(nodes, 1u);
  }
};

TEST_F(UsbPermissionTest, ARefusedNodeIsReportedAsAPermissionFaultUpToTheUser) {
  ASSERT_NE(plugModule(0x51515151), nullptr);
  ASSERT_NO_FATAL_FAILURE(refuseNodes());
  ScratchDir scratch;
  const std::string store = scratch.path();
  const int status = runRefused([&store]() {
    bool held = true;
    auto expect = [&held](bool ok, const char* what) {
      if (!ok) fprintf(stderr, "failed: %s\n", what);
      held = held && ok;
    };
    expect(aDiscovery_CountUSBModulesDenied() == 1, "one module counted as refused");
    aStream* stream = nullptr;
    expect(aStream_CreateUSB(0x51515151, &stream) == aErrPermission, "stream: aErrPermission");
    expect(stream == nullptr, "no stream");
    {
      Merovant::Tessarine::Module module(0, 0);
      expect(module.connect(LINKTYPE_USB, 0x51515151) == aErrPermission,
             "module connect: aErrPermission");
    }
    // The lines the user reads: the discovery lists nothing and says why. (An update shows
    // the same line after "Failed to connect to module", from the connect result above.)
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1/cgi/u", store.c_str(), display);
    expect(updater.Discover_Devices(LINKTYPE_USB).empty(), "nothing discovered");
    const std::string why = "No permission to open Tessarine modules on USB: the udev rule "
                            "60-tessarine.rules gives the plugdev group access (add the user "
                            "to plugdev and log in again)";
    expect(display.errors == std::vector<std::string>{why}, "discovery names rule and group");
    for (const std::string& line : display.errors)
      fprintf(stderr, "shown: %s\n", line.c_str());
    return held;
  });
  if (status == 2) GTEST_SKIP() << "cannot give up the capabilities that override file modes";
  EXPECT_EQ(status, 0) << "see the child's lines above";
}

} // namespace
} // namespace usbtest
