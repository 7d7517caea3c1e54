// ModuleIdentity::FindAgain, the one search for a module that restarted, from a table of
// arrivals and time-outs: over TCP/IP (simulated modules on loopback) and over the emulated
// USB bus, a module back after a while, never back, back with another serial number, back at
// another place, and the unset serial number allowed or not.
#include "device/Module.h"
#include "link/Tessarine-C.h"
#include "link/unix_time.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/SimModule.h"
#include "tests/usb/UsbSupport.h"
#include "updater/FindAgain.h"
#include "updater/ModuleIdentity.h"
#include "updater/StopToken.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>

namespace {

using Merovant::Tessarine::Module;

constexpr uint32_t kOwn = 0x2181F0EE;
constexpr uint32_t kOther = 0x7B000002;

// A module object set for a plain direct link, as the updater makes them.
std::unique_ptr<Module> directModule() {
  auto module = std::make_unique<Module>(0, 0);
  Merovant::Tessarine::aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  config.loopbackOnly = true;
  module->setConfig(config);
  return module;
}

// A simulated module on loopback TCP whose system entity reports `serial`.
std::unique_ptr<simmodule::Module> simModule(uint32_t serial) {
  auto io = simmodule::Module::startTcp();
  if (io) simmodule::attachPersonas(*io, {std::make_shared<simmodule::Persona>(4, serial)});
  return io;
}

ModuleIdentity tcpIdentity(uint32_t serial, uint16_t port) {
  ModuleIdentity identity;
  identity.type = LINKTYPE_TCPIP;
  identity.serial = serial;
  identity.ip_address = htonl(INADDR_LOOPBACK);
  identity.ip_port = port;
  return identity;
}

enum class Back { After300Ms, Never, AtOnce };

struct TcpCase {
  const char* name;
  uint32_t answers;  // the serial number the module at the place reports
  bool elsewhere;    // the identity names another port than the module's
  Back back;         // when the module at the place takes connections
  bool unsetAllowed; // the policy takes the unset serial number
  aErr expected;
  const char* refused; // what the outcome says was refused ("" for nothing)
};

const TcpCase kTcpCases[] = {
    {"BackAfterARestart", kOwn, false, Back::After300Ms, false, aErrNone, ""},
    {"NeverBack", kOwn, false, Back::Never, false, aErrNotFound, ""},
    {"AnotherSerialAtThePlace", kOther, false, Back::AtOnce, true, aErrNotFound,
     "it reports the serial number 7B000002"},
    {"BackAtAnotherPlace", kOwn, true, Back::AtOnce, true, aErrNotFound, ""},
    {"UnsetSerialAllowed", MODULE_UNSET_SERIAL, false, Back::After300Ms, true, aErrNone, ""},
    {"UnsetSerialNotAllowed", MODULE_UNSET_SERIAL, false, Back::AtOnce, false, aErrNotFound,
     "it reports the serial number DEADDEAD"},
};

class FindAgainTcp : public ::testing::TestWithParam<TcpCase> {};

TEST_P(FindAgainTcp, EndsAsTheTableSays) {
  const TcpCase& c = GetParam();
  std::unique_ptr<simmodule::Module> io = simModule(c.answers);
  ASSERT_NE(io, nullptr);
  uint16_t port = io->port();
  std::unique_ptr<simmodule::Module> decoy;
  if (c.elsewhere) {
    // The identity's port is another module's, since closed: nothing answers there.
    decoy = simModule(kOwn);
    port = decoy->port();
    decoy.reset();
  }
  if (c.back == Back::After300Ms) io->restart(300);
  if (c.back == Back::Never) io->restart(60000);

  std::unique_ptr<Module> module = directModule();
  FindPolicy policy;
  // A bound far beyond the restart: the search must end when the module is back, not at it.
  policy.attempts = c.expected == aErrNone ? 1 : 3;
  policy.pause_ms = c.expected == aErrNone ? 20000 : 300;
  policy.unset_serial = c.unsetAllowed;
  int missed = 0;
  policy.missed = [&](int, aErr, const std::string&) { ++missed; };
  FindOutcome outcome;
  const uint64_t start = aTime_GetMSTicks();
  const aErr err = tcpIdentity(kOwn, port).FindAgain(*module, policy, &outcome);
  const uint64_t took = aTime_GetMSTicks() - start;
  EXPECT_EQ(err, c.expected) << aError_GetErrorText(err);
  EXPECT_EQ(outcome.refused, c.refused);
  if (c.expected == aErrNone) {
    EXPECT_TRUE(module->isConnected());
    EXPECT_LT(took, 10000u) << "the search waited out its pause";
    EXPECT_EQ(missed, 0);
  } else {
    EXPECT_FALSE(module->isConnected());
    EXPECT_EQ(outcome.attempts, 3);
    EXPECT_EQ(missed, 3);
  }
  module->disconnect();
}

INSTANTIATE_TEST_SUITE_P(Table, FindAgainTcp, ::testing::ValuesIn(kTcpCases),
                         [](const ::testing::TestParamInfo<TcpCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FindAgain, AFurtherProofRefusedSendsTheSearchOnAndAStopEndsIt) {
  std::unique_ptr<simmodule::Module> io = simModule(kOwn);
  ASSERT_NE(io, nullptr);
  std::unique_ptr<Module> module = directModule();
  StopToken stop;
  FindPolicy policy;
  policy.attempts = 100;
  policy.pause_ms = 1000;
  policy.stop = &stop;
  int asked = 0;
  policy.accept = [&](Module&, std::string* why) {
    if (++asked == 3) stop.Request(0);
    *why = "firmware 2.10.4, not 2.12.1";
    return false;
  };
  FindOutcome outcome;
  EXPECT_EQ(tcpIdentity(kOwn, io->port()).FindAgain(*module, policy, &outcome), aErrCancel);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_EQ(outcome.refused, "firmware 2.10.4, not 2.12.1");
  EXPECT_FALSE(module->isConnected());
}

TEST(FindAgain, ThroughALinkThatDropsTheSearchEndsAtOnce) {
  std::unique_ptr<Module> module = directModule();
  FindPolicy policy;
  policy.through_link = true;
  policy.attempts = 15;
  ModuleIdentity identity;
  identity.serial = kOwn;
  EXPECT_EQ(identity.FindAgain(*module, policy), aErrConnection);
}

// ---- USB --------------------------------------------------------------------------------

class FindAgainUsb : public usbtest::UsbTest {
protected:
  // A module on the bus that follows its simulated module's restarts, showing the serial
  // string `shown()` gives each time it is plugged in.
  simmodule::Module* plugRestarting(uint32_t serial, std::function<std::string()> shown) {
    simmodule::Module* io = startModule();
    simmodule::attachPersonas(*io, {std::make_shared<simmodule::Persona>(4, serial)});
    simmodule::UsbIdentity identity;
    identity.vendor = TESSARINE_USB_VENDOR_ID;
    identity.product = 0x0013;
    identity.serial = usbtest::serialText(serial);
    EXPECT_NE(bus_->plugFollowing(identity, io, std::move(shown)), nullptr);
    return io;
  }

  // Where discovery finds the module with `serial` now.
  ModuleIdentity found(uint32_t serial) {
    linkSpec* spec = aDiscovery_FindModule(LINKTYPE_USB, serial, 0);
    EXPECT_NE(spec, nullptr);
    if (!spec) return {};
    const ModuleIdentity identity = ModuleIdentity::FromSpec(*spec);
    aLinkSpec_Destroy(&spec);
    return identity;
  }
};

TEST_F(FindAgainUsb, AModuleBackInItsPortIsTakenAsSoonAsItArrives) {
  simmodule::Module* io = plugRestarting(kOwn, nullptr);
  const ModuleIdentity identity = found(kOwn);
  ASSERT_NE(identity.bus, 0);
  io->restart(300);
  std::unique_ptr<Module> module = directModule();
  FindPolicy policy;
  policy.attempts = 1;
  policy.pause_ms = 20000;
  const uint64_t start = aTime_GetMSTicks();
  EXPECT_EQ(identity.FindAgain(*module, policy), aErrNone);
  EXPECT_LT(aTime_GetMSTicks() - start, 10000u) << "the search waited out its pause";
  linkSpec spec{};
  ASSERT_EQ(module->getLinkSpecifier(&spec), aErrNone);
  EXPECT_TRUE(identity.Matches(spec));
  module->disconnect();
}

TEST_F(FindAgainUsb, ALoaderShowingTheUnsetSerialIsTakenInItsPortOnlyWhenAllowed) {
  // The module restarts into a loader that does not know its serial number.
  simmodule::Module* io = plugRestarting(kOwn, [] { return std::string("DEADDEAD"); });
  const ModuleIdentity identity = found(kOwn);
  io->restart(200);
  std::unique_ptr<Module> module = directModule();
  FindPolicy policy;
  policy.attempts = 3;
  policy.pause_ms = 300;
  FindOutcome outcome;
  EXPECT_EQ(identity.FindAgain(*module, policy, &outcome), aErrNotFound);
  EXPECT_EQ(outcome.attempts, 3);
  policy.unset_serial = true;
  EXPECT_EQ(identity.FindAgain(*module, policy), aErrNone);
  module->disconnect();
}

TEST_F(FindAgainUsb, AModuleInAnotherPortIsTakenOnlyWhereThePlaceIsNotRequired) {
  plugRestarting(kOwn, nullptr);
  ModuleIdentity identity = found(kOwn);
  identity.ports[0] = static_cast<uint8_t>(identity.ports[0] + 5); // a port nothing is in
  std::unique_ptr<Module> module = directModule();
  FindPolicy policy;
  policy.attempts = 2;
  policy.pause_ms = 200;
  EXPECT_EQ(identity.FindAgain(*module, policy), aErrNotFound);
  policy.place_required = false;
  EXPECT_EQ(identity.FindAgain(*module, policy), aErrNone);
  module->disconnect();
}

TEST_F(FindAgainUsb, TwoLoadersShowingTheUnsetSerialAnywhereAreNeitherTaken) {
  plugModule(MODULE_UNSET_SERIAL);
  plugModule(MODULE_UNSET_SERIAL);
  ModuleIdentity identity;
  identity.type = LINKTYPE_USB;
  identity.serial = kOwn;
  std::unique_ptr<Module> module = directModule();
  FindPolicy policy;
  policy.place_required = false;
  policy.unset_serial = true;
  policy.attempts = 3;
  policy.pause_ms = 300;
  FindOutcome outcome;
  EXPECT_EQ(identity.FindAgain(*module, policy, &outcome), aErrDuplicate);
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_FALSE(module->isConnected());
}

} // namespace
