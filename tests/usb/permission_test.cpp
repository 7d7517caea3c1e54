// A module whose device node the system refuses to open: the library says so (not "not
// found"), and the updater's message names the udev rule and the group that give access.
//
// The refusal is real: the emulated node is made mode 000 and the test's thread gives up the
// capabilities that let root ignore file modes, so the kernel refuses the open as it refuses
// a user outside plugdev.
#include "app/UpdaterDisplayInterface.h"
#include "device/Module.h"
#include "link/discover.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/FileModeOverride.h"
#include "tests/support/ScratchDir.h"
#include "tests/usb/UsbSupport.h"
#include "updater/Updater.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace usbtest {
namespace {

namespace fs = std::filesystem;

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
  WithoutFileModeOverride refused;
  if (!refused.dropped())
    GTEST_SKIP() << "cannot give up the capabilities that override file modes";

  EXPECT_EQ(aDiscovery_CountUSBModulesDenied(), 1);
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x51515151, &stream), aErrPermission);
  EXPECT_EQ(stream, nullptr);
  {
    Merovant::Tessarine::Module module(0, 0);
    EXPECT_EQ(module.connect(LINKTYPE_USB, 0x51515151), aErrPermission);
  }
  // The lines the user reads: the discovery lists nothing and says why. (An update shows the
  // same line after "Failed to connect to module", from the connect result above.)
  RecordingDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", scratch.path().c_str(), display);
  EXPECT_TRUE(updater.Discover_Devices(LINKTYPE_USB).empty());
  EXPECT_EQ(display.errors,
            std::vector<std::string>{
                "No permission to open Tessarine modules on USB: the udev rule "
                "60-tessarine.rules gives the plugdev group access (add the user to plugdev and "
                "log in again)"});
}

} // namespace
} // namespace usbtest
