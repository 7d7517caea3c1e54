// Step 3 of the guide: send a request and await its reply.
//
//   request_reply HOST PORT SERIAL
//
// Two requests to the module: an echo packet, whose reply is matched on its first data bytes,
// and a UEI request that reads one value of the module's system entity (its serial number),
// whose reply is matched on the module, command, option and entity index it carries.

#include "device/Module.h"
#include "link/aUEI.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Link;
using Merovant::Tessarine::Module;

namespace {

constexpr uint8_t kSystemCommand = 3; // the system entity
constexpr uint8_t kSerialOption = 9;  // its serial number, a 32-bit value

int fail(const char* what, aErr err) {
  std::fprintf(stderr, "request_reply: %s: %s\n", what, aError_GetErrorText(err));
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  linkSpec spec{};
  if (argc != 4 || inet_pton(AF_INET, argv[1], &spec.t.ip.ip_address) != 1) {
    std::fprintf(stderr, "usage: request_reply HOST PORT SERIAL\n");
    return 2;
  }
  spec.type = LINKTYPE_TCPIP;
  spec.t.ip.ip_port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  spec.serial_num = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));

  // Module address 0: the Module learns the address of the module at the other end.
  Module module(0);
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  aErr err = module.setConfig(config);
  if (err == aErrNone) err = module.connectFromSpec(spec);
  if (err != aErrNone) return fail("cannot connect", err);
  Link& link = *module.getLink();
  const uint8_t address = module.getModuleAddress();

  // A raw request: the echo command with three bytes. The reply is the first incoming packet
  // whose data starts with the same command and bytes; the wait is bounded (aErrTimeout).
  const uint8_t payload[] = {0x10, 0x20, 0x30};
  err = link.sendPacket(address, cmdECHO, sizeof payload, payload);
  if (err != aErrNone) return fail("cannot send the echo", err);
  const uint8_t prefix[] = {cmdECHO, 0x10, 0x20, 0x30};
  uint8_t length = sizeof prefix;
  uint8_t reply[aPACKET_MAX_DATA];
  err = link.receivePacket(address, prefix, &length, reply);
  if (err != aErrNone) return fail("no echo", err);
  std::printf("echo of %u bytes came back\n", length);

  // A UEI request: get (aUEI_GET) option 9 of entity 0 of the system entity class.
  uei request{};
  request.module = address;
  request.command = kSystemCommand;
  request.option = kSerialOption | aUEI_GET;
  request.specifier = 0 | aUEI_REQUEST; // entity index 0
  request.type = ueiTypeNone;           // a get carries no value
  err = link.sendUEI(request);
  if (err != aErrNone) return fail("cannot send the request", err);
  // The reply is described by the uei itself: the option and index as the module answers.
  uei answer{};
  answer.module = address;
  answer.command = kSystemCommand;
  answer.option = kSerialOption;
  answer.specifier = 0;
  err = link.receiveUEI(address, kSystemCommand, kSerialOption, 0, &answer);
  if (err != aErrNone) return fail("no reply", err);
  if (answer.specifier & aUEI_ERROR) return fail("the module refused", answer.v.byteVal);
  std::printf("serial number %08X\n", answer.v.intVal);
  return answer.v.intVal == spec.serial_num ? 0 : 1;
}
