// What a simulated module shows to an inventory of the modules: serial number, model,
// firmware version (packed the way the firmware packs it), build number and name, and a
// routing module with modules behind it on its I2C module network.
//
// A module's firmware has a name only from version 2.10.4 on; an earlier module refuses the
// name option as firmware without it does. Faults make one read fail the way a broken
// module's does.
#pragma once

#include "peers/simmodule/Persona.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simmodule {

struct Identity {
  enum class Fault {
    None,
    VersionFails,    // the version option answers with an error
    ShortBuildReply, // the build reply has 5 data bytes instead of 6
    Silent,          // behind a router: takes the I2C probe and answers nothing else
  };

  uint8_t address = 4;
  uint8_t router = 0; // the address of the module it is reached through; 0: its own
  uint32_t serial = 0;
  uint8_t model = 0x13;
  uint8_t major = 2;
  uint8_t minor = 10;
  uint8_t patch = 4;
  uint32_t build = 20261212;
  std::string name = "SimModule";
  Fault fault = Fault::None;
};

// The firmware's packed version: from 2.15 on the top byte is 0x2F with major, minor and
// patch bytes under it; before that major and minor share the top byte (a nibble each) and
// the patch takes the low 24 bits.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch);

// "MAJOR.MINOR.PATCH"; false when it is not one.
bool parseVersion(const std::string& text, Identity* identity);
// "version-fails", "short-build-reply", "silent"; false when unknown.
bool parseIdentityFault(const std::string& name, Identity::Fault* fault);
// A module behind a router: "ADDRESS:SERIAL:VERSION:MODEL[:NAME[:FAULT]]", the address and
// model decimal or 0x-prefixed, the serial number hexadecimal.
bool parseBehind(const std::string& text, Identity* identity);

// A persona that shows `identity` (a silent one answers nothing).
std::shared_ptr<Persona> makeIdentifiedPersona(const Identity& identity);
// Makes `persona` show the version, build, model and name of `identity` from now on, as a
// module does once it runs another firmware.
void showIdentity(Persona& persona, const Identity& identity);

// A routing module (`router` at the module's own address) with `behind` on its I2C bus
// 0: every module behind takes I2C writes at its address; absent addresses refuse at once.
// The router comes first in the result, as attachPersonas wants it.
std::vector<std::shared_ptr<Persona>> makeRouter(const Identity& router,
                                                 const std::vector<Identity>& behind);

} // namespace simmodule
