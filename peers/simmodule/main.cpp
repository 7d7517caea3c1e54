// simmodule_peer: runs one simulated module until its standard input closes or its
// lifetime ends, whichever comes first.
//
//   simmodule_peer (--tcp | --pty) [--address N] [--heartbeat MS] [--echo-all] [--lifetime S]
//                  [--listen ADDR] [--discovery ADDR --serial N [--model N]
//                  [--discovery-repeat N] [--discovery-reply-length N]
//                  [--discovery-flood MS [--discovery-flood-interval MS]]
//                  [--discovery-claim N]]
//                  [--identity [--version X.Y.Z] [--build N] [--name TEXT]
//                   [--identity-fault NAME] [--behind
//                   ADDRESS:SERIAL:VERSION:MODEL[:NAME[:FAULT]]]...]
//                  [--upgrade [--fault NAME] [--block-size N] [--memory-out PATH]
//                   [--upgrade-at ADDRESS]]
//
// On start it prints one line, "port N" or "pty PATH", and flushes. With --discovery (TCP
// only) it also answers TCP/IP discovery on the interface with address ADDR and then prints
// "discovery ADDR". --discovery-claim N also answers each request as module N (hex) at this
// module's own address and port, as a stale or lying replier does; the module itself still
// reports its own serial number. --upgrade makes it a whole module (system entity with --serial,
// and the firmware upgrade, its memory image saved to --memory-out at every reboot and at the end).
// --listen binds the TCP listener to ADDR instead of 127.0.0.1. When it
// ends it prints "stats" with its counters, so a test can check what the module saw (with
// --upgrade, first an "upgrade" line: the firmware data the loader took as DATA_UEI values and
// as DATA packets, the reboots, and the loader bytes it took).
// --identity makes it a module an inventory can read, with --upgrade too (system entity, build and
// name, with
// --serial and --model); each --behind adds a module behind it on its I2C module network,
// which makes it a router. --upgrade with --upgrade-at gives the firmware upgrade to the module
// behind the router at ADDRESS instead (its restarts take it off the router's network for a
// moment; the router's link stays up; --upgrade-at may be given for several modules, each
// then saving its memory image to --memory-out PATH.ADDRESS, ADDRESS in decimal); once rebooted
// into firmware that names itself
// ("simmodule-firmware X.Y.Z BUILD;" in its bytes) it reports that version and build.
#include "peers/simmodule/DiscoveryResponder.h"
#include "peers/simmodule/PeerLifetime.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/InventoryPersona.h"
#include "peers/simmodule/SimModule.h"
#include "peers/simmodule/UpgradePersona.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr, "usage: simmodule_peer (--tcp | --pty) [--address N] [--heartbeat MS] "
                       "[--echo-all] [--lifetime S] [--listen ADDR] [--discovery ADDR "
                       "--serial N [--model N] [--discovery-repeat N] "
                       "[--discovery-reply-length N] [--discovery-flood MS "
                       "[--discovery-flood-interval MS]] [--discovery-claim N]] [--identity "
                       "[--version X.Y.Z] [--build N] "
                       "[--name TEXT] [--identity-fault NAME] "
                       "[--behind ADDRESS:SERIAL:VERSION:MODEL[:NAME[:FAULT]]]...] "
                       "[--upgrade [--fault NAME] [--block-size N] [--memory-out PATH] "
                       "[--upgrade-at ADDRESS]]\n");
  return 2;
}

// What a module does once rebooted into new firmware: when the firmware names itself, the
// module shows that version and build through `persona` (the rest of `shown` stays). Runs on
// the module's thread only.
std::function<void(const std::map<uint32_t, simmodule::Bytes>&)>
showsRebootedFirmware(std::shared_ptr<simmodule::Persona> persona, simmodule::Identity shown) {
  return [persona, shown](const std::map<uint32_t, simmodule::Bytes>& memory) {
    simmodule::Identity now = shown;
    std::string version;
    uint32_t build = 0;
    if (!simmodule::UpgradePersona::firmwareIdentity(memory, &version, &build) ||
        !simmodule::parseVersion(version, &now))
      return;
    now.build = build;
    simmodule::showIdentity(*persona, now);
  };
}

} // namespace

int main(int argc, char** argv) {
  simmodule::Options options;
  bool tcp = false;
  bool pty = false;
  long lifetimeS = 60;
  simmodule::DiscoveryOptions discovery;
  bool serialGiven = false;
  bool upgrade = false;
  simmodule::UpgradePersona::Config upgradeConfig;
  bool identified = false;
  simmodule::Identity identity;
  std::vector<simmodule::Identity> behind;
  std::vector<long> upgradeAt; // addresses behind the router that take the upgrade
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tcp") {
      tcp = true;
    } else if (arg == "--pty") {
      pty = true;
    } else if (arg == "--echo-all") {
      options.echoAll = true;
    } else if (arg == "--address" && hasValue) {
      const long address = std::strtol(argv[++i], nullptr, 0);
      if (address <= 0 || address > 254 || (address & 1)) return usage();
      options.address = static_cast<uint8_t>(address);
    } else if (arg == "--heartbeat" && hasValue) {
      options.heartbeatPeriodMs = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
    } else if (arg == "--lifetime" && hasValue) {
      lifetimeS = std::strtol(argv[++i], nullptr, 0);
    } else if (arg == "--listen" && hasValue) {
      options.listenAddress = argv[++i];
    } else if (arg == "--upgrade") {
      upgrade = true;
    } else if (arg == "--fault" && hasValue) {
      if (!simmodule::UpgradePersona::faultByName(argv[++i], &upgradeConfig.fault)) return usage();
    } else if (arg == "--block-size" && hasValue) {
      upgradeConfig.blockSize = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--memory-out" && hasValue) {
      upgradeConfig.memoryPath = argv[++i];
    } else if (arg == "--upgrade-at" && hasValue) {
      const long at = std::strtol(argv[++i], nullptr, 0);
      if (at <= 0 || at > 254 || (at & 1)) return usage();
      upgradeAt.push_back(at);
    } else if (arg == "--identity") {
      identified = true;
    } else if (arg == "--version" && hasValue) {
      if (!simmodule::parseVersion(argv[++i], &identity)) return usage();
    } else if (arg == "--build" && hasValue) {
      identity.build = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--name" && hasValue) {
      identity.name = argv[++i];
    } else if (arg == "--identity-fault" && hasValue) {
      if (!simmodule::parseIdentityFault(argv[++i], &identity.fault)) return usage();
    } else if (arg == "--behind" && hasValue) {
      simmodule::Identity module;
      if (!simmodule::parseBehind(argv[++i], &module)) return usage();
      behind.push_back(module);
      identified = true;
    } else if (arg == "--discovery" && hasValue) {
      discovery.interface = argv[++i];
    } else if (arg == "--serial" && hasValue) {
      discovery.serial = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
      serialGiven = true;
    } else if (arg == "--model" && hasValue) {
      const long model = std::strtol(argv[++i], nullptr, 0);
      if (model < 0 || model > 255) return usage();
      discovery.model = static_cast<uint8_t>(model);
    } else if (arg == "--discovery-repeat" && hasValue) {
      discovery.repeat = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
      if (discovery.repeat < 1 || discovery.repeat > 100) return usage();
    } else if (arg == "--discovery-flood" && hasValue) {
      discovery.floodMs = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
      if (discovery.floodMs < 0) return usage();
    } else if (arg == "--discovery-flood-interval" && hasValue) {
      discovery.floodIntervalMs = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
      if (discovery.floodIntervalMs < 1) return usage();
    } else if (arg == "--discovery-claim" && hasValue) {
      discovery.claimedSerial = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
      if (discovery.claimedSerial == 0) return usage();
    } else if (arg == "--discovery-reply-length" && hasValue) {
      const long length = std::strtol(argv[++i], nullptr, 0);
      if (length < 0 || length > 16) return usage();
      discovery.replyLength = static_cast<size_t>(length);
    } else {
      return usage();
    }
  }
  if (tcp == pty || lifetimeS <= 0) return usage();
  const bool discoverable = !discovery.interface.empty();
  if (discoverable && (!tcp || !serialGiven)) return usage();
  if (!upgradeAt.empty() && !upgrade) return usage();

  auto module = tcp ? simmodule::Module::startTcp(options) : simmodule::Module::startPty(options);
  if (!module) {
    std::fprintf(stderr, "simmodule_peer: cannot start: %s\n", std::strerror(errno));
    return 1;
  }
  // One upgrade persona per module that takes upgrades (several behind a router); their
  // memory images go to --memory-out (with several: PATH.ADDRESS, the address in decimal).
  std::vector<std::shared_ptr<simmodule::UpgradePersona>> upgraders;
  std::vector<std::string> memoryPaths;
  if (!upgradeAt.empty()) {
    // A router whose modules at `upgradeAt` take the upgrade through the router's link.
    identity.address = options.address;
    identity.serial = discovery.serial;
    identity.model = discovery.model;
    std::vector<std::shared_ptr<simmodule::Persona>> personas =
        simmodule::makeRouter(identity, behind);
    std::vector<std::pair<uint8_t, std::weak_ptr<simmodule::UpgradePersona>>> away;
    for (const long at : upgradeAt) {
      std::shared_ptr<simmodule::Persona> routed;
      for (size_t i = 1; i < personas.size(); ++i)
        if (personas[i]->address() == at) routed = personas[i];
      simmodule::Identity shown;
      for (const simmodule::Identity& behindModule : behind)
        if (behindModule.address == at) shown = behindModule;
      if (!routed) return usage();
      simmodule::UpgradePersona::Config config = upgradeConfig;
      config.address = static_cast<uint8_t>(at);
      config.routed = true;
      if (!config.memoryPath.empty() && upgradeAt.size() > 1)
        config.memoryPath += "." + std::to_string(at);
      // Rebooted into firmware that names itself, the module shows that version and build
      // (it is off the network until its restart is over). Runs on the module's thread only.
      config.rebooted = showsRebootedFirmware(routed, shown);
      auto upgrader = std::make_shared<simmodule::UpgradePersona>(config);
      upgrader->attach(*module);
      away.emplace_back(static_cast<uint8_t>(at), upgrader);
      upgraders.push_back(upgrader);
      memoryPaths.push_back(config.memoryPath);
    }
    personas.front()->setI2CPresence([away](uint8_t address) {
      for (const auto& [at, weak] : away) {
        if (address != at) continue;
        const auto persona = weak.lock();
        return !persona || persona->present();
      }
      return true;
    });
    simmodule::attachPersonas(*module, personas);
  } else if (upgrade) {
    upgradeConfig.address = options.address;
    std::shared_ptr<simmodule::Persona> system;
    if (identified) {
      // A module an inventory can read; rebooted into firmware that names itself, it shows
      // that version and build. The callback runs on the module's thread only.
      identity.address = options.address;
      identity.serial = discovery.serial;
      identity.model = discovery.model;
      system = simmodule::makeIdentifiedPersona(identity);
      upgradeConfig.rebooted = showsRebootedFirmware(system, identity);
    } else {
      system = std::make_shared<simmodule::Persona>(options.address, discovery.serial);
      system->setOption(8, simmodule::Persona::Option{
                               simmodule::Persona::Kind::Byte, true, false, discovery.model, {}});
    }
    auto upgrader = std::make_shared<simmodule::UpgradePersona>(upgradeConfig);
    upgrader->attach(*module);
    upgraders.push_back(upgrader);
    memoryPaths.push_back(upgradeConfig.memoryPath);
    simmodule::attachPersonas(*module, {system});
  } else if (identified) {
    identity.address = options.address;
    identity.serial = discovery.serial;
    identity.model = discovery.model;
    simmodule::attachPersonas(*module, simmodule::makeRouter(identity, behind));
  }
  if (tcp)
    std::printf("port %u\n", module->port());
  else
    std::printf("pty %s\n", module->ptyPath().c_str());
  std::fflush(stdout);

  std::unique_ptr<simmodule::DiscoveryResponder> responder;
  if (discoverable) {
    discovery.address = options.address;
    discovery.tcpPort = module->port();
    responder = simmodule::DiscoveryResponder::start(discovery);
    if (!responder) {
      std::fprintf(stderr, "simmodule_peer: cannot answer discovery on %s: %s\n",
                   discovery.interface.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("discovery %s\n", discovery.interface.c_str());
    std::fflush(stdout);
  }

  simmodule::waitForInputEndOrLifetime(lifetimeS);

  // The host may have written its last bytes just before it closed our input: let them be
  // read before the counters are reported (until the line has been quiet for 100 ms, at
  // most a second).
  for (int i = 0; i < 10; ++i) {
    const uint64_t before = module->observed().bytesIn;
    poll(nullptr, 0, 100);
    if (module->observed().bytesIn == before) break;
  }
  for (size_t i = 0; i < upgraders.size(); ++i) {
    const auto& upgrader = upgraders[i];
    if (!memoryPaths[i].empty()) upgrader->saveMemory(memoryPaths[i]);
    size_t loaderBytes = 0;
    for (const auto& block : upgrader->loader())
      loaderBytes += block.second.size();
    std::printf("upgrade data_uei=%llu data=%llu reboots=%d loader=%zu",
                (unsigned long long)upgrader->ueiValues(),
                (unsigned long long)upgrader->dataPackets(), upgrader->reboots(), loaderBytes);
    if (upgraders.size() > 1) std::printf(" at=%ld", upgradeAt[i]);
    std::printf("\n");
  }
  const uint64_t discoveryRequests = responder ? responder->requests() : 0;
  responder.reset();
  const simmodule::Observed seen = module->observed();
  std::printf("stats connections=%llu queries=%llu packets_in=%llu ordinary_in=%llu "
              "rejected_in=%llu packets_out=%llu heartbeats=%llu answered=%llu wrong=%llu "
              "discovery_requests=%llu routes=",
              (unsigned long long)seen.connections, (unsigned long long)seen.addressQueries,
              (unsigned long long)seen.packetsIn, (unsigned long long)seen.ordinaryIn,
              (unsigned long long)seen.rejectedIn, (unsigned long long)seen.packetsOut,
              (unsigned long long)seen.heartbeatsSent, (unsigned long long)seen.heartbeatAnswers,
              (unsigned long long)seen.heartbeatWrong, (unsigned long long)discoveryRequests);
  for (size_t i = 0; i < seen.forceRoutes.size(); ++i)
    std::printf("%s%u", i ? "," : "", seen.forceRoutes[i]);
  std::printf("\n");
  return 0;
}
