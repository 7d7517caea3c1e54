// A module on TCP/IP that does not answer LOAD and stays away: the loader stage looks for it
// again where it was only. A loader on USB showing the unset serial number is another
// module's and is never taken for it.
#include "device/Module.h"
#include "link/Tessarine-C.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/SimModule.h"
#include "peers/simmodule/UpgradePersona.h"
#include "tests/usb/UsbSupport.h"
#include "updater/ModuleIdentity.h"
#include "updater/UpdaterEntity.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>

namespace {

using Merovant::Tessarine::Module;

constexpr uint32_t kSerial = 0x2181F0EE;

class LoaderStart : public usbtest::UsbTest {};

TEST_F(LoaderStart, AfterATcpLinkNoUsbLoaderIsTaken) {
  // Another module's loader on USB, showing the unset serial number.
  simmodule::Module* loader = startModule();
  simmodule::attachPersonas(*loader,
                            {std::make_shared<simmodule::Persona>(4, MODULE_UNSET_SERIAL)});
  simmodule::UsbDevice* usb = plugModule(MODULE_UNSET_SERIAL, loader);
  ASSERT_NE(usb, nullptr);

  // The module updated over TCP/IP takes LOAD silently and never comes back. Its persona is
  // made before it, so that the module's thread has ended before the persona goes.
  simmodule::UpgradePersona::Config config;
  config.fault = simmodule::UpgradePersona::Fault::NeverComesBack;
  simmodule::UpgradePersona upgrade(config);
  std::unique_ptr<simmodule::Module> io = simmodule::Module::startTcp();
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->address(), config.address);
  upgrade.attach(*io);
  simmodule::attachPersonas(*io, {std::make_shared<simmodule::Persona>(io->address(), kSerial)});

  Module module(0, 0);
  Merovant::Tessarine::aOrbitConfig direct;
  direct.networkEnabled = false;
  direct.fallbackEnabled = false;
  module.setConfig(direct);
  linkSpec spec{};
  spec.type = LINKTYPE_TCPIP;
  spec.serial_num = kSerial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = io->port();
  ASSERT_EQ(module.connectFromSpec(spec), aErrNone);

  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
  linkSpec now{};
  if (module.isConnected() && module.getLinkSpecifier(&now) == aErrNone) {
    EXPECT_NE(now.type, static_cast<linkType>(LINKTYPE_USB)) << "a USB loader was taken";
  }
  EXPECT_EQ(usb->observed().claims, 0u) << "the USB loader was opened for the module";
  module.disconnect();
}

} // namespace
