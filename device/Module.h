// Module: one module the host talks to, the address its requests go to, and the Link that
// reaches it. It connects by transport and serial number, by specifier, by discovery or
// through a routing module, learns a directly attached module's address after connecting
// (auto networking), and answers the module-level queries: build, UEI support, entity
// counts and the echo test.
#pragma once

#include "device/Link.h"

#include <cstdint>

namespace Merovant {
namespace Tessarine {

class Module {
public:
  Module(uint8_t address, uint8_t model = 0);
  Module(uint8_t address, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  aErr connect(linkType type, uint32_t serialNumber);
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  aErr connectFromSpec(const linkSpec& spec);
  aErr connectThroughLinkModule(Module* router);
  aErr reconnect();
  aErr disconnect();
  bool isConnected() const;
  uint32_t getStatus() const;

  uint8_t getModuleAddress() const { return m_address; }
  void setModuleAddress(uint8_t address) { m_address = address; }
  void setNetworkingMode(bool enabled) { m_networkingMode = enabled; }
  bool getNetworkingMode() const { return m_networkingMode; }
  Link* getLink() const { return m_link; }

  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aOrbitConfig* config) const;
  aErr setConfig(const aOrbitConfig& config);
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  aErr getBuild(uint32_t* build);
  // flags: 0x40 (get) or 0x80 (set). aErrNone when the module supports the UEI, else the
  // module's code.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t entityClass, uint8_t* quantity);
  aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity);
  aErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);
  // Echo test: the module must send the same bytes back.
  aErr debug(const uint8_t* data, uint8_t length);

private:
  aErr _autoNetwork();
  aErr _exchange(uint8_t command, const uint8_t* data, uint8_t length, uint8_t* reply,
                 uint8_t* replyLength);
  aErr _infoQuery(const uint8_t* request, uint8_t requestLength, uint8_t replyLength, uint8_t* out);

  Link* m_link;
  uint8_t m_address;
  bool m_networkingMode;
  uint8_t m_model;
};

} // namespace Tessarine
} // namespace Merovant
