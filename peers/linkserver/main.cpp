// linkserver: serves one module's link to other processes, so that a served module can be
// tried from a second shell (or driven by a test from another process).
//
//   linkserver (--tcp PORT [--host A.B.C.D] | --simulate [--model N] [--heartbeat MS])
//              [--serial HEX] [--interface A.B.C.D [--keys DIR]] [--debug MASK] [--lifetime S]
//
// --tcp connects to a module's packet server (default host 127.0.0.1); --simulate starts a
// simulated module in this process first. The link is served on the loopback only unless
// --interface names an address to serve on; clients there need an authorised key: --keys
// names the storage folder whose "linkserver/server.key" (with its "_secret" twin) is the
// server's key pair and whose "linkserver/authorized/" holds the clients' public keys. On
// start it prints "port N" (the port clients
// connect to) and flushes; it runs until its standard input closes or its lifetime ends,
// then tears the link down and prints "stopped".
#include "link/aDebugging.h"
#include "link/aLink.h"
#include "link/aServer_ZeroMQ.h"
#include "peers/simmodule/PeerLifetime.h"
#include "peers/simmodule/SimModule.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: linkserver (--tcp PORT [--host A.B.C.D] | --simulate [--model N] "
                       "[--heartbeat MS]) [--serial HEX] [--interface A.B.C.D [--keys DIR]] "
                       "[--debug MASK] [--lifetime S]\n");
  return 2;
}

// The simulated module answers the system entity's model query (command 3, get of option 8).
void answerModel(simmodule::Module& module, uint8_t model) {
  module.addHandler([model](simmodule::Module& m, const simmodule::Packet& packet) {
    if (packet.data.size() == 3 && packet.data[0] == 3 && packet.data[1] == 0x48) {
      m.send(simmodule::Packet{m.address(),
                               {3, 0x08, static_cast<uint8_t>(packet.data[2] & 0x1F), model}});
      return true;
    }
    return false;
  });
}

} // namespace

int main(int argc, char** argv) {
  long modulePort = 0;
  std::string host = "127.0.0.1";
  std::string serveOn;
  std::string keyRoot;
  bool simulate = false;
  long model = 0x13;
  int heartbeatMs = 0;
  uint32_t serial = 1;
  long lifetimeS = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tcp" && hasValue) {
      modulePort = std::strtol(argv[++i], nullptr, 0);
    } else if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--simulate") {
      simulate = true;
    } else if (arg == "--model" && hasValue) {
      model = std::strtol(argv[++i], nullptr, 0);
    } else if (arg == "--heartbeat" && hasValue) {
      heartbeatMs = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
    } else if (arg == "--serial" && hasValue) {
      serial = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (arg == "--interface" && hasValue) {
      serveOn = argv[++i];
    } else if (arg == "--keys" && hasValue) {
      keyRoot = argv[++i];
    } else if (arg == "--debug" && hasValue) {
      aTessarineDebuggingLevel = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
      aTessarineDebuggingEnable = 1;
    } else if (arg == "--lifetime" && hasValue) {
      lifetimeS = std::strtol(argv[++i], nullptr, 0);
    } else {
      return usage();
    }
  }
  if (simulate == (modulePort != 0) || modulePort < 0 || modulePort > 0xFFFF || lifetimeS <= 0 ||
      model < 0 || model > 255)
    return usage();

  std::unique_ptr<simmodule::Module> module;
  if (simulate) {
    simmodule::Options options;
    options.heartbeatPeriodMs = heartbeatMs;
    module = simmodule::Module::startTcp(options);
    if (!module) {
      std::fprintf(stderr, "linkserver: cannot start the simulated module\n");
      return 1;
    }
    answerModel(*module, static_cast<uint8_t>(model));
    modulePort = module->port();
  }

  in_addr moduleAddress{};
  in_addr interfaceAddress{};
  if (inet_pton(AF_INET, host.c_str(), &moduleAddress) != 1 ||
      (!serveOn.empty() && inet_pton(AF_INET, serveOn.c_str(), &interfaceAddress) != 1))
    return usage();

  aLinkRef device =
      aLink_CreateTCPIP(serial, moduleAddress.s_addr, static_cast<uint32_t>(modulePort));
  if (!device) {
    std::fprintf(stderr, "linkserver: cannot open the module at %s:%ld\n", host.c_str(),
                 modulePort);
    return 1;
  }
  uint16_t port = 0;
  uint32_t servedOn = 0;
  const std::string certificate = keyRoot + "/linkserver/server.key";
  const std::string authorized = keyRoot + "/linkserver/authorized";
  aServerKeys keys;
  keys.certificate = certificate.c_str();
  keys.authorizedFolder = authorized.c_str();
  aErr err = aErrNone;
  aLinkRef client =
      aLink_CreateServerWithKeys(device, &port, interfaceAddress.s_addr, &servedOn, serveOn.empty(),
                                 keyRoot.empty() ? nullptr : &keys, &err);
  if (!client) {
    std::fprintf(stderr, "linkserver: Failed to create server: %s\n", aError_GetErrorText(err));
    aLink_Destroy(&device);
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);

  simmodule::waitForInputEndOrLifetime(lifetimeS);
  // The client link is paired with the device link: one destroy ends both and the server.
  aLink_Destroy(&client);
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
