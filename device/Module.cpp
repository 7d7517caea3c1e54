/*
 * Module wraps one Link and the module address its packets go to. Each connect path (discovery,
 * specifier, reconnect) ends in _autoNetwork, which asks the Link for the address of the module at
 * the other end and adopts it when networking mode is on. Connecting through a router copies the
 * router's specifier, configuration and keys to this Module's Link, then turns networking mode
 * off. The queries build on _exchange, which sends one packet and takes the first reply with the
 * same command byte; _infoQuery also checks that the reply repeats the request and hands back its
 * last byte.
 */
#include "device/Module.h"

#include "link/aDebugging.h"
#include "link/unix_time.h"

#include <cstring>

namespace Merovant {
namespace Tessarine {

namespace {

// The address query is tried up to four times, 5 ms apart, while the Link answers aErrNotReady.
constexpr int sAUTONETWORK_ATTEMPTS = 4;
constexpr unsigned long sAUTONETWORK_PAUSE_MS = 5;
constexpr uint8_t sINFO_BUILD = 0xFF;
constexpr uint8_t sINFO_HAS_UEI = 1;
constexpr uint8_t sINFO_CLASS_QUANTITY = 4;
constexpr uint8_t sINFO_SUBCLASS_QUANTITY = 5;
constexpr uint8_t sINFO_ENTITY_GROUP = 6;

} // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_link(new Link("Link")), m_address(address), m_networkingMode(networkingMode),
      m_model(model) {}

// The Module owns its Link; copying is deleted, so only one Module ever deletes it.
Module::~Module() {
  delete m_link;
}

aErr Module::_autoNetwork() {
  if (!m_networkingMode || !m_link) return aErrNone;
  aErr err = aErrNotReady;
  uint8_t address = 0;
  // The loop goes on only while the result is aErrNotReady, so success or any other error ends it
  // at once; after four not-ready answers the last one is returned. A sleep follows each failed
  // attempt, the last one included.
  for (int attempt = 0; attempt < sAUTONETWORK_ATTEMPTS && err == aErrNotReady; ++attempt) {
    err = m_link->getModuleAddress(&address);
    if (err != aErrNone) aTime_MSSleep(sAUTONETWORK_PAUSE_MS);
  }
  if (err != aErrNone) aDebugging_Print(aDEBUG_OBJECT, "BOO! Failed to autoNetwork");
  // An address of 0 from the Link is ignored, so a failed query keeps the address the Module was
  // made with.
  if (address != 0 && address != m_address) m_address = address;
  return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // Unlike discoverAndConnect, this entry refuses serial number 0, so it never falls back to the
  // first module of the model.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!m_link) return aErrInitialization;
  const aErr err = m_link->discoverAndConnect(type, serialNumber, m_model);
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (!m_link) return aErrInitialization;
  // A connected Link is refused rather than replaced; connectThroughLinkModule instead reports
  // success in that case.
  if (m_link->isConnected()) return aErrBusy;
  aErr err = m_link->setLinkSpecifier(spec);
  if (err == aErrNone) err = m_link->connect();
  if (err != aErrNone) return err;
  err = _autoNetwork();
  aDebugging_Print(aDEBUG_OBJECT, "Post autoNetwork err: %d\n", static_cast<int>(err));
  return err;
}

aErr Module::connectThroughLinkModule(Module* router) {
  if (!m_link) return aErrInitialization;
  if (m_link->isConnected()) return aErrNone;
  if (!router || !router->m_link) return aErrInitialization;
  linkSpec spec{};
  aErr err = router->getLinkSpecifier(&spec);
  aOrbitConfig config;
  if (err == aErrNone) err = router->getConfig(&config);
  if (err == aErrNone) err = m_link->setConfig(config);
  aOrbitKeys keys;
  if (err == aErrNone) err = router->m_link->getKeys(&keys);
  if (err == aErrNone) err = m_link->setKeys(keys);
  if (err != aErrNone) return err;
  // When the router's configuration has networking enabled, the specifier is pointed at the
  // configured interface address and server port with the first aOrbit link type, instead of the
  // router's own transport.
  if (config.networkEnabled) {
    spec.type = LINKTYPE_AORBIT_FIRST;
    spec.t.ip.ip_address = config.interfaceAddress;
    spec.t.ip.ip_port = config.serverPort;
  }
  err = m_link->setLinkSpecifier(spec);
  if (err == aErrNone) err = m_link->connectThroughLinkModule(*router->m_link);
  // With networking mode off, later reconnect() calls skip the address query and keep this
  // Module's own address behind the router.
  if (err == aErrNone) m_networkingMode = false;
  return err;
}

aErr Module::reconnect() {
  if (!m_link) return aErrInitialization;
  const aErr err = m_link->connect();
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::disconnect() {
  if (!m_link) return aErrInitialization;
  return m_link->disconnect();
}

bool Module::isConnected() const {
  return m_link && m_link->isConnected();
}

uint32_t Module::getStatus() const {
  return m_link ? m_link->getStatus() : 8;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  if (!m_link) return aErrNotReady;
  return m_link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aOrbitConfig* config) const {
  if (!m_link) return aErrNotReady;
  if (!config) return aErrParam;
  return m_link->getConfig(config);
}

aErr Module::setConfig(const aOrbitConfig& config) {
  if (!m_link) return aErrNotReady;
  return m_link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path) {
  if (!m_link) return aErrConfiguration;
  return m_link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (!m_link) return aErrConfiguration;
  return m_link->disablePacketLog();
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  if (!m_link) return aErrInitialization;
  if (!m_link->isConnected()) return aErrConnection;
  const uint8_t request[1] = {sINFO_BUILD};
  aErr err = m_link->sendPacket(m_address, cmdINFO, sizeof request, request);
  if (err != aErrNone) return err;
  // The reply must start with the command byte and the same selector; a length of 6 means those
  // two bytes plus the four handed to aUEI_RetrieveInt.
  const uint8_t prefix[2] = {cmdINFO, sINFO_BUILD};
  uint8_t length = sizeof prefix;
  uint8_t reply[aPACKET_MAX_DATA];
  err = m_link->receivePacket(m_address, prefix, &length, reply);
  if (err != aErrNone) return err;
  if (length != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

// Sends [command, data...] to the module and takes the first reply from it that starts with
// the same command byte, whole into `reply` (room for aPACKET_MAX_DATA bytes).
aErr Module::_exchange(uint8_t command, const uint8_t* data, uint8_t length, uint8_t* reply,
                       uint8_t* replyLength) {
  if (!isConnected()) return aErrConnection;
  const aErr err = m_link->sendPacket(m_address, command, length, data);
  if (err != aErrNone) return err;
  const uint8_t prefix[1] = {command};
  *replyLength = sizeof prefix;
  // The length is in-out: it carries the prefix size in and the full reply length out, command
  // byte included.
  return m_link->receivePacket(m_address, prefix, replyLength, reply);
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // Only the get and set flags are accepted; the flags byte is sent but not checked in the reply.
  if (flags != aUEI_GET && flags != aUEI_SET) return aErrParam;
  const uint8_t request[5] = {sINFO_HAS_UEI, command, option, index, flags};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  const aErr err = _exchange(cmdINFO, request, sizeof request, reply, &length);
  if (err != aErrNone) return err;
  if (length != 6 || reply[1] != sINFO_HAS_UEI || reply[2] != command || reply[3] != option ||
      reply[4] != index)
    return aErrUnknown;
  // The sixth reply byte is the module's answer, returned as the error code itself, so aErrNone
  // means the UEI is supported.
  return reply[5];
}

// Sends [0x49, request...] and takes the first reply on command 0x49: it must be
// `replyLength` long and repeat the request; its last data byte goes to *out.
aErr Module::_infoQuery(const uint8_t* request, uint8_t requestLength, uint8_t replyLength,
                        uint8_t* out) {
  // *out is zeroed first, so every failure after the null check leaves 0 behind.
  if (!out) return aErrParam;
  *out = 0;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  const aErr err = _exchange(cmdINFO, request, requestLength, reply, &length);
  if (err != aErrNone) return err;
  // reply[0] is the command byte, so the request is compared from reply[1]. For classQuantity a
  // 2-byte request gives a 4-byte reply [command, selector, class, count], and the count is taken
  // as the last byte.
  if (length != replyLength || std::memcmp(reply + 1, request, requestLength) != 0)
    return aErrUnknown;
  *out = reply[length - 1];
  return aErrNone;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* quantity) {
  const uint8_t request[2] = {sINFO_CLASS_QUANTITY, entityClass};
  return _infoQuery(request, sizeof request, 4, quantity);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity) {
  const uint8_t request[3] = {sINFO_SUBCLASS_QUANTITY, entityClass, subClass};
  return _infoQuery(request, sizeof request, 5, quantity);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group) {
  const uint8_t request[3] = {sINFO_ENTITY_GROUP, entityClass, subClass};
  return _infoQuery(request, sizeof request, 5, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  if (!isConnected()) return aErrConnection;
  // A zero length allows null data; the byte comparison below is skipped then too.
  if (length && !data) return aErrParam;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr err = _exchange(cmdECHO, data, length, reply, &replyLength);
  if (err != aErrNone) return err;
  // An echo of n bytes comes back as n + 1 with the command byte first; length + 1u is unsigned
  // arithmetic, so 255 gives 256 and never wraps to 0.
  if (replyLength != length + 1u || (length && std::memcmp(reply + 1, data, length) != 0))
    return aErrIO;
  return aErrNone;
}

} // namespace Tessarine
} // namespace Merovant
