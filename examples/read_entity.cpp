// Step 4 of the guide: read values of an entity.
//
//   read_entity HOST PORT SERIAL
//
// Reads the system entity of the module (serial number, model, firmware version and build)
// through SystemClass, which turns each value into the UEI exchange of step 3.

#include "device/autoGen_SystemClass_CPP.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

int main(int argc, char** argv) {
  linkSpec spec{};
  if (argc != 4 || inet_pton(AF_INET, argv[1], &spec.t.ip.ip_address) != 1) {
    std::fprintf(stderr, "usage: read_entity HOST PORT SERIAL\n");
    return 2;
  }
  spec.type = LINKTYPE_TCPIP;
  spec.t.ip.ip_port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  spec.serial_num = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));

  Module module(0);
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  aErr err = module.setConfig(config);
  if (err == aErrNone) err = module.connectFromSpec(spec);
  if (err != aErrNone) {
    std::fprintf(stderr, "read_entity: cannot connect: %s\n", aError_GetErrorText(err));
    return 1;
  }

  // Entity 0 of the system class; the entity points to the module and must not outlive it.
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  uint8_t model = 0;
  uint32_t version = 0;
  uint32_t build = 0;
  err = system.getSerialNumber(&serial);
  if (err == aErrNone) err = system.getModel(&model);
  if (err == aErrNone) err = system.getVersion(&version);
  if (err == aErrNone) err = module.getBuild(&build);
  if (err != aErrNone) {
    std::fprintf(stderr, "read_entity: cannot read: %s\n", aError_GetErrorText(err));
    return 1;
  }
  std::printf("serial number %08X model %u version 0x%08X build %u\n", serial, model, version,
              build);
  return serial == spec.serial_num ? 0 : 1;
}
