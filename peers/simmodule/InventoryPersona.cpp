// Identities of simulated modules and the routing module with modules behind it.
#include "peers/simmodule/InventoryPersona.h"

#include <cstdlib>

namespace simmodule {

namespace {

constexpr uint8_t kOptionRouter = 2;
constexpr uint8_t kOptionVersion = 7;
constexpr uint8_t kOptionModel = 8;
constexpr uint8_t kOptionName = 32;
constexpr uint8_t kOptionBuild = 43;

// Unsigned number in `text` (base as strtoul takes it with `base`); false unless all of it
// is the number and it is at most `limit`.
bool parseNumber(const std::string& text, int base, unsigned long limit, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  // Trailing text such as "12x" leaves end on the 'x' and is refused, and so is a value over
  // `limit`.
  if (*end != '\0' || v > limit) return false;
  *value = v;
  return true;
}

// Splits at the first most-1 separators and keeps the rest whole, separators included.
// split("a:b:c", ':', 2) gives "a" and "b:c". The result always has at least one part.
std::vector<std::string> split(const std::string& text, char separator, size_t most) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < most) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool hasName(const Identity& identity) {
  if (identity.major != 2) return identity.major > 2;
  if (identity.minor != 10) return identity.minor > 10;
  return identity.patch >= 4;
}

} // namespace

uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
  // 2.15.1 packs as 0x2F020F01. 2.10.4 packs as 0x2A000004, and below 2.15 only the low nibble of
  // major and minor survives.
  if (major > 2 || (major == 2 && minor >= 15))
    return 0x2F000000u | uint32_t(major) << 16 | uint32_t(minor) << 8 | patch;
  return uint32_t(major & 0xF) << 28 | uint32_t(minor & 0xF) << 24 | patch;
}

bool parseVersion(const std::string& text, Identity* identity) {
  const std::vector<std::string> parts = split(text, '.', 3);
  unsigned long major = 0, minor = 0, patch = 0;
  if (parts.size() != 3 || !parseNumber(parts[0], 10, 255, &major) ||
      !parseNumber(parts[1], 10, 255, &minor) || !parseNumber(parts[2], 10, 255, &patch))
    return false;
  identity->major = static_cast<uint8_t>(major);
  identity->minor = static_cast<uint8_t>(minor);
  identity->patch = static_cast<uint8_t>(patch);
  return true;
}

bool parseIdentityFault(const std::string& name, Identity::Fault* fault) {
  if (name == "version-fails")
    *fault = Identity::Fault::VersionFails;
  else if (name == "short-build-reply")
    *fault = Identity::Fault::ShortBuildReply;
  else if (name == "silent")
    *fault = Identity::Fault::Silent;
  else
    return false;
  return true;
}

bool parseBehind(const std::string& text, Identity* identity) {
  // Six parts at most, so any further colons stay in the fault part, which then fails to parse.
  const std::vector<std::string> parts = split(text, ':', 6);
  if (parts.size() < 4) return false;
  unsigned long address = 0, serial = 0, model = 0;
  // The address must be even and between 2 and 254. Base 0 takes "16" or "0x10" alike. The serial
  // is always read as hexadecimal, with or without a 0x prefix.
  if (!parseNumber(parts[0], 0, 254, &address) || address == 0 || (address & 1) ||
      !parseNumber(parts[1], 16, 0xFFFFFFFFul, &serial) || !parseVersion(parts[2], identity) ||
      !parseNumber(parts[3], 0, 255, &model))
    return false;
  identity->address = static_cast<uint8_t>(address);
  identity->serial = static_cast<uint32_t>(serial);
  identity->model = static_cast<uint8_t>(model);
  // Without a NAME part the Identity's existing name is kept.
  if (parts.size() > 4) identity->name = parts[4];
  if (parts.size() > 5 && !parseIdentityFault(parts[5], &identity->fault)) return false;
  return true;
}

std::shared_ptr<Persona> makeIdentifiedPersona(const Identity& identity) {
  auto persona = std::make_shared<Persona>(identity.address, identity.serial);
  Persona::Option router = persona->option(kOptionRouter);
  // A router of 0 means the module is reached directly, so the option carries its own address.
  router.value = identity.router != 0 ? identity.router : identity.address;
  persona->setOption(kOptionRouter, router);
  showIdentity(*persona, identity);
  return persona;
}

void showIdentity(Persona& persona, const Identity& identity) {
  Persona::Option version = persona.option(kOptionVersion);
  version.value = packVersion(identity.major, identity.minor, identity.patch);
  // The version-fails fault keeps the value but makes the option refuse gets.
  version.gettable = identity.fault != Identity::Fault::VersionFails;
  persona.setOption(kOptionVersion, version);

  Persona::Option model = persona.option(kOptionModel);
  model.value = identity.model;
  persona.setOption(kOptionModel, model);

  Persona::Option build = persona.option(kOptionBuild);
  build.value = identity.build;
  persona.setOption(kOptionBuild, build);
  persona.setBuild(identity.build);
  // The build reply is cut to 5 bytes for the short-build-reply fault.
  persona.setBuildReplyLength(identity.fault == Identity::Fault::ShortBuildReply ? 5 : 6);

  Persona::Option name = persona.option(kOptionName);
  name.bytes.assign(identity.name.begin(), identity.name.end());
  // Modules before 2.10.4 still hold the name bytes but refuse both get and set of the name
  // option.
  name.gettable = name.settable = hasName(identity);
  persona.setOption(kOptionName, name);
}

std::vector<std::shared_ptr<Persona>> makeRouter(const Identity& router,
                                                 const std::vector<Identity>& behind) {
  std::vector<std::shared_ptr<Persona>> personas{makeIdentifiedPersona(router)};
  // Each module is a copy, so setting its router leaves the caller's list unchanged.
  for (Identity module : behind) {
    // One register is enough for the probe: its first byte selects the register.
    personas.front()->addI2CDevice(module.address, Bytes{0});
    module.router = router.address;
    // A silent module gets no persona; only the router's I2C device answers for it.
    if (module.fault != Identity::Fault::Silent) personas.push_back(makeIdentifiedPersona(module));
  }
  return personas;
}

} // namespace simmodule
