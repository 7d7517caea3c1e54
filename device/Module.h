/// @file
/// Module: one module the host talks to, the address its requests go to, and the Link that
/// reaches it. It connects by transport and serial number, by specifier, by discovery or
/// through a routing module, learns a directly attached module's address after connecting
/// (auto networking), and answers the module-level queries: build, UEI support, entity
/// counts and the echo test.
#pragma once

#include "device/Link.h"

#include <cstdint>

namespace Merovant {
namespace Tessarine {

/**
 * One module the host talks to: the address its requests go to and the Link that reaches it.
 * With networking mode on (the default), every connection is followed by an address query,
 * so a Module made with address 0 learns the address of the module at the other end.
 *
 * Results common to the queries: aErrInitialization when the Module has no Link,
 * aErrConnection when it is not connected, aErrTimeout when no reply comes within 1000 ms,
 * and the module's own code for an error reply.
 *
 * Threads: one thread at a time; entities bound to the Module are used from that thread too.
 */
class Module {
public:
  /**
   * A module with networking mode on.
   * @param address its module address (even); 0 to learn it when connecting.
   * @param model the model searched for by discovery; 0 for any.
   */
  Module(uint8_t address, uint8_t model = 0);
  /**
   * A module with networking mode as given.
   * @param address its module address (even); 0 to learn it when connecting.
   * @param networkingMode true to learn the address after each connection.
   * @param model the model searched for by discovery; 0 for any.
   */
  Module(uint8_t address, bool networkingMode, uint8_t model);
  /** Destroys the Link, which releases its engine link. */
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  /**
   * Finds the module by discovery and connects to it.
   * @param type the transport to search.
   * @param serialNumber the module's serial number; not 0.
   * @return aErrParam for serial number 0; otherwise as discoverAndConnect().
   */
  aErr connect(linkType type, uint32_t serialNumber);
  /**
   * Finds the module by discovery (Link::discoverAndConnect()) and connects to it, then
   * learns its address.
   * @param type the transport to search.
   * @param serialNumber the serial number; 0 for the first module of the Module's model.
   * @return aErrNone; aErrNotFound or aErrPermission from the search; aErrInitialization
   *         without a Link; the result of the address query.
   */
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  /**
   * Connects to the module a specifier names (as a discovery callback got it), then learns
   * its address.
   * @param spec how the module is reached; copied.
   * @return aErrNone; aErrBusy when connected already; aErrInitialization without a Link; the
   *         result of Link::connect() or of the address query.
   */
  aErr connectFromSpec(const linkSpec& spec);
  /**
   * Connects through a routing module: shares the router's link and sends to this Module's
   * own address behind it.
   * @param router a connected Module.
   * @return aErrNone (also when connected already); aErrInitialization when the router or
   *         this Module has no Link; otherwise the result of sharing the router's link
   *         (Link::connectThroughLinkModule()).
   */
  aErr connectThroughLinkModule(Module* router);
  /**
   * Connects again with the stored specifier (after disconnect(), for example while the
   * module restarts), then learns its address.
   * @return as connectFromSpec().
   */
  aErr reconnect();
  /**
   * Releases the link; the specifier stays for reconnect().
   * @return aErrNone; aErrInitialization without a Link.
   */
  aErr disconnect();
  /** @return true while the Link runs. */
  bool isConnected() const;
  /** @return the Link's engine status (aLinkStatus); 8 without a link. */
  uint32_t getStatus() const;

  /** @return the module address requests go to. */
  uint8_t getModuleAddress() const { return m_address; }
  /** Sets the module address requests go to. @param address an even address. */
  void setModuleAddress(uint8_t address) { m_address = address; }
  /** Switches the address query after connecting. @param enabled true to query. */
  void setNetworkingMode(bool enabled) { m_networkingMode = enabled; }
  /** @return whether the address is queried after connecting. */
  bool getNetworkingMode() const { return m_networkingMode; }
  /** @return the Module's Link; owned by the Module. */
  Link* getLink() const { return m_link; }

  /**
   * @param spec receives the Link's specifier.
   * @return as Link::getLinkSpecifier(); aErrNotReady without a Link.
   */
  aErr getLinkSpecifier(linkSpec* spec) const;
  /**
   * @param config receives the Link's configuration.
   * @return aErrNone; aErrParam for null; aErrNotReady without a Link.
   */
  aErr getConfig(aOrbitConfig* config) const;
  /**
   * Sets the Link's configuration; set networkEnabled false for a plain link of this process.
   * @param config the configuration.
   * @return aErrNone; aErrMode while connected; aErrNotReady without a Link.
   */
  aErr setConfig(const aOrbitConfig& config);
  /**
   * Link::enablePacketLog() of the Module's Link.
   * @param path the log file.
   * @return as Link::enablePacketLog(); aErrConfiguration without a Link.
   */
  aErr enablePacketLog(const char* path);
  /**
   * Link::disablePacketLog() of the Module's Link.
   * @return as Link::disablePacketLog(); aErrConfiguration without a Link.
   */
  aErr disablePacketLog();

  /**
   * The firmware build number (module information query).
   * @param build receives the build.
   * @return aErrNone; aErrParam for null; aErrSize for a reply of the wrong length; or the
   *         common results.
   */
  aErr getBuild(uint32_t* build);
  /**
   * Whether the module supports a UEI.
   * @param command the command.
   * @param option the option.
   * @param index the entity index.
   * @param flags 0x40 (get) or 0x80 (set).
   * @return aErrNone when the module supports the UEI, else the module's code; aErrParam for
   *         other flags.
   */
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  /**
   * How many entities of a class the module has.
   * @param entityClass the entity class (its command).
   * @param quantity receives the count.
   * @return aErrNone; aErrParam for null; or the common results.
   */
  aErr classQuantity(uint8_t entityClass, uint8_t* quantity);
  /**
   * How many entities of a subclass the module has.
   * @param entityClass the entity class.
   * @param subClass the subclass.
   * @param quantity receives the count.
   * @return as classQuantity().
   */
  aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity);
  /**
   * The group of an entity subclass.
   * @param entityClass the entity class.
   * @param subClass the subclass.
   * @param group receives the group.
   * @return as classQuantity().
   */
  aErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);
  /**
   * Echo test: the module must send the same bytes back.
   * @param data the bytes.
   * @param length the number of bytes, at most 27.
   * @return aErrNone when the same bytes came back; aErrIO when they differ; aErrParam for
   *         null data; or the common results.
   */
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
