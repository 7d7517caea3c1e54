/*
 * Implements Link. A Link holds one engine link id to a module: it makes the link from a linkSpec
 * by transport, fronts device links with a server for other processes, and waits until the link
 * runs. Requests leave through sPut or the UEI builders. Replies are picked off the engine's queue
 * by filter functions that compare each packet with the request record passed as reference;
 * sExchange pairs a put with such a wait. Slot stores and factory data are transfers over many
 * packets that open, move chunks and close. Spec, config and keys can change only while no engine
 * link is held, and disconnect and the destructor remove the stream filter and packet logger
 * before releasing the engine link.
 */
#include "device/Link.h"

#include "device/LinkImpl.h"
#include "link/aDebugging.h"
#include "link/aPacketDebug.h"
#include "link/aServer_ZeroMQ.h"
#include "link/unix_file.h"
#include "link/unix_time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace Merovant {
namespace Tessarine {

namespace {

// The usual reply wait. Bytes replies longer than sLARGE_PAYLOAD bytes get sLARGE_REPLY_MS
// instead.
constexpr unsigned long sREPLY_MS = 1000;
constexpr unsigned long sLARGE_REPLY_MS = 4000;
constexpr uint64_t sLARGE_PAYLOAD = 1000;
constexpr unsigned long sADDRESS_MS = 1000;
constexpr unsigned long sSLOT_OPEN_MS = 3000;
// 200 polls of sPOLL_MS give a new link about two seconds to reach the running state.
constexpr unsigned sCONNECT_POLLS = 200;
constexpr unsigned long sPOLL_MS = 10;
constexpr unsigned long sLOG_IDLE_MS = 5;

// Slot sub-commands go in byte 1 of a cmdSLOT request. A reply echoes the sub-command, with
// sSLOT_ERROR added on failure.
constexpr uint8_t sSLOT_CAPACITY = 1;
constexpr uint8_t sSLOT_SIZE = 2;
constexpr uint8_t sSLOT_OPEN_READ = 3;
constexpr uint8_t sSLOT_OPEN_WRITE = 4;
constexpr uint8_t sSLOT_READ = 6;
constexpr uint8_t sSLOT_WRITE = 7;
constexpr uint8_t sSLOT_CLOSE = 8;
constexpr uint8_t sSLOT_ERROR = 0x80;
constexpr uint8_t sSLOT_NO_HANDLE = 0xFF;
// A write request is 3 header bytes plus up to 25 data bytes.
constexpr size_t sSLOT_CHUNK = 25;

// The selector is the low four bits of byte 1; the first, write and close flags sit above it, and
// a reply marks an error with the high bit.
constexpr uint8_t sFACTORY_SELECTOR = 0x0F;
constexpr uint8_t sFACTORY_FIRST = 0x40;
constexpr uint8_t sFACTORY_WRITE = 0x10;
constexpr uint8_t sFACTORY_CLOSE = 0x20;
constexpr uint8_t sFACTORY_ERROR = 0x80;
constexpr size_t COMMAND_OVERHEAD = 2;
constexpr size_t sFACTORY_CHUNK = aPACKET_MAX_DATA - COMMAND_OVERHEAD;

constexpr uint8_t sLOG_RECORD_MAX = 64;

// Engine links are made one at a time in the process, so that two Links opening the same
// module share one registry entry.
Mutex linkCreateHelperSerializer;

// Module addresses are nonzero and even: 4 passes, while 0 and 5 give aErrPacket in the callers.
bool sValidModule(uint8_t module) {
  return module != 0 && (module & 1) == 0;
}

// A packet, freed when it goes out of scope.
struct PacketHolder {
  aPacket* packet = nullptr;
  explicit PacketHolder(aPacket* p = nullptr) : packet(p) {}
  ~PacketHolder() {
    if (packet) aPacket_Destroy(&packet);
  }
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
  aPacket* get() const { return packet; }
  explicit operator bool() const { return packet != nullptr; }
};

// Puts one packet with the given data; aErrResource when it cannot be made.
aErr sPut(aLinkRef id, uint8_t address, const uint8_t* data, size_t length) {
  // An empty packet still gets a valid data pointer; the holder destroys the packet once the put
  // returns.
  static const uint8_t none = 0;
  PacketHolder packet(aPacket_CreateWithData(address, length, length ? data : &none));
  if (!packet) return aErrResource;
  return aLink_PutPacket(id, packet.get());
}

// The module's code from an error reply; a reply that names no code (missing or 0) still
// is an error.
aErr sErrorCode(const aPacket* packet, size_t at) {
  // The code's position differs by reply kind, so the caller gives it: 3 for slot writes, reads
  // and closes, 4 for slot queries, 2 for factory data.
  if (packet->dataSize <= at || packet->data[at] == 0) return aErrUnknown;
  return packet->data[at];
}

bool sDecodableLength(uint8_t length) {
  // The plain reply forms are three header bytes followed by 0, 1, 2 or 4 value bytes, that is
  // none, byte, short or int.
  return length == 3 || length == 4 || length == 5 || length == 7;
}

bool sUEIFilter(const aPacket* packet, const void* reference) {
  // The reference is the expected reply (module, command, unflagged option, index). aUEI_Decode
  // writes the reply's value and type back into it.
  uei* value = static_cast<uei*>(const_cast<void*>(reference));
  if (packet->address != value->module || packet->dataSize <= 2) return false;
  if (packet->data[0] != value->command || packet->data[1] != value->option) return false;
  if ((packet->data[2] & aUEI_INDEX_MASK) != (value->specifier & aUEI_INDEX_MASK)) return false;
  // The reply's value as the packet layer decodes it. An error reply keeps its code in the
  // value's byte; one that names no code (missing or 0) still is an error.
  const aErr code = aUEI_Decode(packet, value);
  if (packet->data[2] & aUEI_ERROR) {
    value->v.byteVal = static_cast<uint8_t>(code);
    return true;
  }
  // A short or int in the subindex form (lengths 6 and 8, which the packet layer leaves
  // alone): decoded only for a get that asked for this subindex (a request of type byte
  // carries it), since its length says nothing else.
  if ((packet->dataSize == 6 || packet->dataSize == 8) && value->type == ueiTypeByte &&
      packet->data[3] == value->v.byteVal) {
    // The subindex forms: data[3] is the subindex, then a short at data[4..5] for length 6, or an
    // int at data[4..7] for length 8.
    if (packet->dataSize == 6) {
      value->type = ueiTypeShort;
      value->v.shortVal = aUEI_RetrieveShort(packet->data + 4);
    } else {
      value->type = ueiTypeInt;
      value->v.intVal = aUEI_RetrieveInt(packet->data + 4);
    }
  }
  return true;
}

// True when the standard filter turned a reply of this length into a value: the plain
// lengths always, the subindex forms when a subindexed get (type byte) became short or int.
bool sDecoded(uint8_t length, uint32_t asked, uint32_t decoded) {
  if (sDecodableLength(length)) return true;
  // Example: a get asking subindex 2 (type byte) and answered by a 6-byte reply gives true only if
  // the filter turned it into a short.
  return asked == ueiTypeByte &&
         ((length == 6 && decoded == ueiTypeShort) || (length == 8 && decoded == ueiTypeInt));
}

struct CommandMatch {
  const uint8_t* prefix;
  uint8_t length;
};

bool sCommandFilter(const aPacket* packet, const void* reference) {
  const CommandMatch* match = static_cast<const CommandMatch*>(reference);
  // A zero-length prefix matches every packet.
  if (packet->dataSize < match->length) return false;
  return std::memcmp(packet->data, match->prefix, match->length) == 0;
}

bool MatchMagic(const aPacket* packet, const void*) {
  // The address query is answered by a packet without data; the module address comes from the
  // packet header.
  return packet->dataSize == 0;
}

// Reference: the request's data bytes.
bool sSlotFilter(const aPacket* packet, const void* reference) {
  const uint8_t* request = static_cast<const uint8_t*>(reference);
  if (packet->dataSize < 4 || packet->data[0] != cmdSLOT) return false;
  if ((packet->data[1] & ~sSLOT_ERROR) != request[1]) return false;
  // Capacity, size, open-read and open-write replies echo both store and slot. Read, write and
  // close replies echo only the handle in byte 2.
  if (request[1] >= sSLOT_CAPACITY && request[1] <= sSLOT_OPEN_WRITE)
    return packet->data[2] == request[2] && packet->data[3] == request[3];
  return packet->data[2] == request[2];
}

bool sFactoryFilter(const aPacket* packet, const void* reference) {
  const uint8_t* request = static_cast<const uint8_t*>(reference);
  if (packet->dataSize < 2 || packet->data[0] != cmdFACTORY) return false;
  const uint8_t selector = request[1] & sFACTORY_SELECTOR;
  // Only the selector is echoed, not the request flags. A first read of selector 3 sends 0x43 and
  // accepts a reply byte of 0x03, or 0x83 for an error.
  return packet->data[1] == selector || packet->data[1] == selector + sFACTORY_ERROR;
}

// Sends a request and waits for the reply the filter takes; null on a put error or time-out
// (the put error, when there was one, goes to *err).
aPacket* sExchange(aLinkRef id, uint8_t module, const uint8_t* data, size_t length,
                   aPacketFilter filter, unsigned long timeout, aErr* err) {
  *err = sPut(id, module, data, length);
  if (*err != aErrNone) return nullptr;
  // The request bytes themselves are the filter's reference, which is what sSlotFilter and
  // sFactoryFilter expect.
  aPacket* reply = aLink_AwaitFirst(id, filter, data, timeout);
  if (!reply) *err = aErrTimeout;
  return reply;
}

uint8_t sOpenSlot(aLinkRef id, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot) {
  const uint8_t request[4] = {cmdSLOT, subCommand, store, slot};
  aErr err;
  PacketHolder reply(
      sExchange(id, module, request, sizeof request, sSlotFilter, sSLOT_OPEN_MS, &err));
  // A time-out, an error reply and a reply without byte 4 all give sSLOT_NO_HANDLE. The callers
  // turn that into aErrMedia.
  if (!reply || (reply.get()->data[1] & sSLOT_ERROR) || reply.get()->dataSize < 5)
    return sSLOT_NO_HANDLE;
  return reply.get()->data[4];
}

aErr sCloseSlot(aLinkRef id, uint8_t module, uint8_t handle) {
  const uint8_t request[3] = {cmdSLOT, sSLOT_CLOSE, handle};
  aErr err;
  PacketHolder reply(sExchange(id, module, request, sizeof request, sSlotFilter, sREPLY_MS, &err));
  if (!reply) return err;
  if (reply.get()->data[1] & sSLOT_ERROR) return sErrorCode(reply.get(), 3);
  // A good close reply is exactly four bytes; any other length gives aErrIO.
  if (reply.get()->dataSize != 4) return aErrIO;
  return aErrNone;
}

aErr sSlotQuery(aLinkRef id, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot,
                size_t* value) {
  const uint8_t request[4] = {cmdSLOT, subCommand, store, slot};
  aErr err;
  PacketHolder reply(sExchange(id, module, request, sizeof request, sSlotFilter, sREPLY_MS, &err));
  if (!reply) return err;
  const aPacket* p = reply.get();
  if (p->data[1] & sSLOT_ERROR) return sErrorCode(p, 4);
  // A good query reply is exactly six bytes, with the 16-bit value at data[4..5].
  if (p->dataSize != 6) return aErrUnknown;
  *value = aUEI_RetrieveShort(p->data + 4);
  return aErrNone;
}

// The factory-data closing exchange: [0x5E, 0x20, count high, count low].
aErr sFactoryClose(aLinkRef id, uint8_t module, size_t count) {
  // The total count is sent high byte first: 300 bytes go as 0x01, 0x2C.
  const uint8_t request[4] = {cmdFACTORY, sFACTORY_CLOSE, static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count)};
  aErr err;
  PacketHolder reply(
      sExchange(id, module, request, sizeof request, sFactoryFilter, sREPLY_MS, &err));
  if (!reply) return err;
  if (reply.get()->data[1] & sFACTORY_ERROR) return sErrorCode(reply.get(), 2);
  return aErrNone;
}

// The packet log reader, run over and over by the logger's worker: one record per call.
// Every failure to read (an empty log, or a log or link that is gone) sleeps before the next
// call so that the worker never spins.
void readDebugBuffer(aFileRef file, uint32_t identifier) {
  uint8_t type = 0;
  // On entry length is the buffer capacity; the read replaces it with the record's length.
  uint8_t length = sLOG_RECORD_MAX;
  uint8_t buffer[sLOG_RECORD_MAX];
  if (aLink_PacketDebug_Read(identifier, &type, &length, buffer) != aErrNone) {
    aTime_MSSleep(sLOG_IDLE_MS);
    return;
  }
  char line[16 + sLOG_RECORD_MAX * 6];
  // A line reads as the length, then ">" for sent and "<" for any other record, then the bytes.
  int used =
      std::snprintf(line, sizeof line, "%d %s ", length, type == aPACKETLOG_SENT ? ">" : "<");
  // Note records print their bytes as characters, while packet records print them as hex. The loop
  // stops once the line is full or snprintf fails.
  for (uint8_t i = 0; i < length && used > 0 && static_cast<size_t>(used) < sizeof line; ++i)
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used),
                          type == aPACKETLOG_NOTE ? "%c" : "0x%X ", buffer[i]);
  // The line end is added only when it still fits in the buffer.
  if (used > 0 && static_cast<size_t>(used) < sizeof line - 2)
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "\r\n");
  size_t written = 0;
  // A failed write also sleeps, so a log whose file has gone does not spin the worker.
  if (aFile_Write(file, reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(used),
                  &written) != aErrNone)
    aTime_MSSleep(sLOG_IDLE_MS);
}

// Enumeration callback of a discovery without a serial number: the first module whose model
// matches (or any module for model 0) is copied over the request.
struct ModelSearch {
  linkSpec* request;
  bool found;
};

bool cbModelCallback(const linkSpec* spec, bool* counted, void* reference) {
  ModelSearch* search = static_cast<ModelSearch*>(reference);
  // Returning true goes on to the next module; model 0 in the request accepts the first module
  // enumerated.
  if (search->request->model != 0 && spec->model != search->request->model) return true;
  *search->request = *spec;
  search->found = true;
  if (counted) *counted = true;
  // Returning false stops the enumeration at the first match.
  return false;
}

} // namespace

bool isAORBIT(linkType type) {
  // The AORBIT types are a contiguous range; every type in it connects as a client of a link
  // server.
  return type >= LINKTYPE_AORBIT_FIRST && type <= LINKTYPE_AORBIT_LAST;
}

// The defaults allow the network and fallback, and keep a server on the loopback. The interface
// address is stored in network byte order.
aOrbitConfig::aOrbitConfig()
    : networkEnabled(true), fallbackEnabled(true), loopbackOnly(true), serverPort(0),
      interfaceAddress(htonl(INADDR_LOOPBACK)) {}

void aOrbitKeys::useKeyFolder(const std::string& root) {
  // An empty root gives relative paths. The root "/opt/k" gives "/opt/k/linkserver/server.key" and
  // the other key paths beside it.
  const std::string folder = root.empty() ? "linkserver/" : root + "/linkserver/";
  serverCertificate = folder + "server.key";
  authorizedKeys = folder + "authorized";
  clientCertificate = folder + "client.key";
  remoteServerCertificate = folder + "server.pub";
}

// ---------------------------------------------------------------------------------------
// Link::impl

Link::impl::impl(Link* owner_, const char* name_) : owner(owner_) {
  // The name is copied up to NAME_MAX_LENGTH characters; a null name leaves it empty.
  if (name_) name.assign(name_, strnlen(name_, NAME_MAX_LENGTH));
}

Link::impl::~impl() {
  if (spec) aLinkSpec_Destroy(&spec);
}

aErr Link::impl::linkCreateHelper() {
  // The serializer is held for the whole creation, including the server that wraps a device link.
  MutexLock serial(linkCreateHelperSerializer);
  aLinkRef id = 0;
  switch (spec->type) {
  case LINKTYPE_USB: {
    // A module found by USB discovery is opened where discovery found it.
    tsusb_location location;
    location.bus = spec->t.usb.bus;
    // The port path is cut to what tsusb_location holds.
    location.depth = std::min<uint8_t>(spec->t.usb.port_depth, TSUSB_MAX_PORT_DEPTH);
    std::copy(spec->t.usb.ports, spec->t.usb.ports + location.depth, location.ports);
    id = aLink_CreateUSBAt(spec->serial_num, &location);
    break;
  }
  case LINKTYPE_TCPIP:
    id = aLink_CreateTCPIP(spec->serial_num, spec->t.ip.ip_address, spec->t.ip.ip_port);
    break;
  case LINKTYPE_SERIAL:
    id = aLink_CreateSerial(spec->serial_num, spec->t.serial.port, spec->t.serial.baudrate);
    break;
  default:
    if (!isAORBIT(spec->type)) return aErrMode;
    if (!config.networkEnabled) return aErrConfiguration;
    // A client going through another Link (currentLinkId set), or without a client key, takes the
    // plain client path below.
    if (!currentLinkId && !keys.clientCertificate.empty()) {
      // A server beyond the loopback: the link holds a key, and keys that cannot be used
      // are the caller's to hear of.
      aClientKeys clientKeys;
      clientKeys.certificate = keys.clientCertificate.c_str();
      clientKeys.serverCertificate = keys.remoteServerCertificate.c_str();
      aErr err = aErrNone;
      id = aLink_CreateSecureClient(spec->t.ip.ip_address,
                                    static_cast<uint16_t>(spec->t.ip.ip_port), &clientKeys, &err);
      // A failed secure client reports the engine's error, or aErrConnection when the engine named
      // none.
      if (!id) return err != aErrNone ? err : aErrConnection;
      break;
    }
    id = aLink_CreateClient(spec->t.ip.ip_address, static_cast<uint16_t>(spec->t.ip.ip_port),
                            currentLinkId);
    break;
  }
  linkId = id;
  // AORBIT clients, and any link while the network is off, are kept as they are; every other
  // device link is fronted by a server.
  if (id == 0 || isAORBIT(spec->type) || !config.networkEnabled) return aErrNone;

  aLinkRef device = id;
  aDebugging_Print(aDEBUG_LINK, "Creating Server: real_stem id: %d\n", static_cast<int>(device));
  uint16_t port = config.serverPort;
  uint32_t address = config.interfaceAddress;
  // Beyond the loopback the server takes only clients with an authorised key.
  aServerKeys serverKeys;
  serverKeys.certificate = keys.serverCertificate.c_str();
  serverKeys.authorizedFolder = keys.authorizedKeys.c_str();
  aErr err = aErrNone;
  linkId = aLink_CreateServerWithKeys(device, &port, config.interfaceAddress, &address,
                                      config.loopbackOnly, &serverKeys, &err);
  // A failed server leaves linkId 0, and the device link is released. A plain connection failure
  // returns aErrNone so that connectHelper sees linkId 0 and reports aErrConnection.
  if (linkId == 0) {
    aDebugging_Print(aDEBUG_LINK, "Failed to create server");
    aLink_Destroy(&device);
    // Keys that cannot be used are said as such; anything else is a failed connection.
    return err == aErrConnection ? aErrNone : err;
  }
  config.serverPort = port;
  config.interfaceAddress = address;
  aDebugging_Print(aDEBUG_LINK, "Creating Server: m_stem id: %d\n", static_cast<int>(linkId));
  return aErrNone;
}

aErr Link::impl::connectHelper() {
  if (!spec) return aErrConfiguration;
  const aErr err = linkCreateHelper();
  if (err != aErrNone) return err;
  if (linkId == 0) return aErrConnection;
  // The time-out error, busy error and others come from the engine's status, mapped by
  // waitForLink.
  return waitForLink(sCONNECT_POLLS);
}

aErr Link::impl::waitForLink(unsigned polls) {
  // Running gives success at once. Starting states are polled; stopping gives aErrBusy; failed
  // states give aErrConnection.
  const uint32_t status = aLink_GetStatus(linkId);
  switch (status) {
  case aLINK_RUNNING:
    return aErrNone;
  case aLINK_STOPPED:
  case aLINK_STARTING:
  case aLINK_SYNCING:
    for (unsigned i = 0; i < polls; ++i) {
      aTime_MSSleep(sPOLL_MS);
      if (aLink_GetStatus(linkId) == aLINK_RUNNING) return aErrNone;
    }
    return aErrConnection;
  case aLINK_STOPPING:
    return aErrBusy;
  case aLINK_NOSTREAM:
  case aLINK_READERROR:
  case aLINK_QUEUEERROR:
    return aErrConnection;
  default:
    // Any status not listed above gives aErrDuplicate.
    return aErrDuplicate;
  }
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
  linkSpec* found = nullptr;
  // A serial number finds that module directly. Otherwise the first module whose model matches is
  // taken, with any model matching when model is 0.
  if (serialNumber != 0) {
    found = aDiscovery_FindModule(type, serialNumber, config.interfaceAddress);
  } else {
    linkSpec* request = aLinkSpec_Create(type);
    if (!request) return aErrMemory;
    request->model = model;
    ModelSearch search{request, false};
    aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.interfaceAddress);
    if (search.found)
      found = request;
    else
      aLinkSpec_Destroy(&request);
  }
  if (!found) {
    // A module on USB that may not be opened could be the one: say why it was not found.
    if (type == LINKTYPE_USB && aDiscovery_CountUSBModulesDenied() > 0) return aErrPermission;
    return aErrNotFound;
  }
  // The found spec replaces the held one before connecting. connect gives aErrConnection when this
  // Link already holds a link.
  if (spec) aLinkSpec_Destroy(&spec);
  spec = found;
  return owner->connect();
}

void Link::impl::stopPacketLog() {
  if (packetLogger) aLogger_Destroy(&packetLogger);
  packetLoggerLink = 0;
}

// ---------------------------------------------------------------------------------------
// Link

Link::Link(const char* name) : m_impl(new impl(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : m_impl(new impl(this, name)) {
  // A failed copy leaves spec null, and connect then gives aErrConfiguration.
  m_impl->spec = aLinkSpec_Copy(&spec);
}

Link::~Link() {
  // The stream filter leaves the engine link and the worker ends before the queue and the
  // table go; the packet logger stops before the link it reads.
  m_impl->installStreamFilter(false);
  m_impl->stopPacketLog();
  if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  delete m_impl;
}

const char* Link::getName() const {
  return m_impl->name.c_str();
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  // The spec is read only when a link is made, so it cannot change while one is held. The copy is
  // made first, so a failed copy keeps the old spec.
  if (m_impl->linkId) return aErrBusy;
  linkSpec* copy = aLinkSpec_Copy(&spec);
  if (!copy) return aErrMemory;
  if (m_impl->spec) aLinkSpec_Destroy(&m_impl->spec);
  m_impl->spec = copy;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (!spec) return aErrParam;
  if (!m_impl->spec) return aErrNotFound;
  *spec = *m_impl->spec;
  return aErrNone;
}

aErr Link::setConfig(const aOrbitConfig& config) {
  // Config and keys are read only while a link is being created, so both are locked while one is
  // held.
  if (m_impl->linkId) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

aErr Link::getConfig(aOrbitConfig* config) const {
  if (!config) return aErrParam;
  *config = m_impl->config;
  return aErrNone;
}

aErr Link::setKeys(const aOrbitKeys& keys) {
  if (m_impl->linkId) return aErrMode;
  m_impl->keys = keys;
  return aErrNone;
}

aErr Link::getKeys(aOrbitKeys* keys) const {
  if (!keys) return aErrParam;
  *keys = m_impl->keys;
  return aErrNone;
}

aErr Link::connect() {
  // A second connect while a link id is held gives aErrConnection, even if that link is not
  // running.
  if (m_impl->linkId) return aErrConnection;
  return m_impl->connectHelper();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  aErr err = m_impl->discoveryAndConnectHelper(type, serialNumber, model);
  // Not found, initialization and connection failures are retried once on the other family: an
  // AORBIT type falls back to USB, and USB or TCPIP fall back to the first AORBIT type. Permission
  // errors are not retried.
  const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
  const bool mappable = type == LINKTYPE_USB || type == LINKTYPE_TCPIP || isAORBIT(type);
  if (retry && mappable && m_impl->config.fallbackEnabled) {
    const linkType other = isAORBIT(type) ? LINKTYPE_USB : LINKTYPE_AORBIT_FIRST;
    aDebugging_Print(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n",
                     static_cast<int>(type), static_cast<int>(other));
    err = m_impl->discoveryAndConnectHelper(other, serialNumber, model);
  }
  return err;
}

aErr Link::connectThroughLinkModule(Link& other) {
  if (other.m_impl->linkId == 0) return aErrInitialization;
  if (m_impl->linkId) return aErrConnection;
  // The other Link's id is used only while the client is created. Afterwards this Link holds its
  // own id.
  m_impl->currentLinkId = other.m_impl->linkId;
  const aErr err = m_impl->connectHelper();
  m_impl->currentLinkId = 0;
  return err;
}

bool Link::isConnected() const {
  return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == aLINK_RUNNING;
}

uint32_t Link::getStatus() const {
  // With no link id the status reads as aLINK_QUEUEERROR.
  return m_impl->linkId ? aLink_GetStatus(m_impl->linkId) : aLINK_QUEUEERROR;
}

aErr Link::disconnect() {
  if (m_impl->linkId) {
    // This Link no longer reads the engine link: its stream filter and packet logger leave
    // it before the use is released (another Link may go on sharing it).
    m_impl->detachStreamFilter();
    m_impl->stopPacketLog();
    aLink_Destroy(&m_impl->linkId);
  }
  return aErrNone;
}

aErr Link::reset() {
  if (m_impl->linkId) aLink_Reset(m_impl->linkId);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  // The engine's own result is passed through; a Link without an id passes 0.
  return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  aDebugging_Print(aDEBUG_LINK, "getModuleAddress");
  // An empty packet sent to the query address asks the connected module for its address.
  if (sPut(m_impl->linkId, aPACKET_ADDRESS_QUERY, nullptr, 0) != aErrNone) return aErrNotReady;
  aDebugging_Print(aDEBUG_LINK, "getModuleAddress wait");
  PacketHolder reply(aLink_AwaitFirst(m_impl->linkId, MatchMagic, nullptr, sADDRESS_MS));
  if (!reply) return aErrNotReady;
  *address = reply.get()->address;
  return aErrNone;
}

aErr Link::sendUEI(const uei& request) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(request.module)) return aErrPacket;
  if (request.type == ueiTypeBytes) {
    const size_t total = static_cast<size_t>(request.v.bytes.length);
    // The bytes are split into the number of chunks that aUEI_BytesChunkCount gives for the total,
    // and the chunks are put in order. The first failed put ends the call.
    const size_t chunks = aUEI_BytesChunkCount(total);
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      PacketHolder packet(aUEI_CreateBytesChunk(request.module, request.command, request.option,
                                                request.specifier, request.v.bytes.buffer, total,
                                                chunk));
      if (!packet) return aErrResource;
      const aErr err = aLink_PutPacket(m_impl->linkId, packet.get());
      if (err != aErrNone) return err;
    }
    return aErrNone;
  }
  // Only the four scalar types are accepted here; any other type gives aErrParam.
  if (request.type != ueiTypeNone && request.type != ueiTypeByte && request.type != ueiTypeShort &&
      request.type != ueiTypeInt)
    return aErrParam;
  // A subindex of -1 builds the packet without one.
  PacketHolder packet(aUEI_CreatePacket(&request, -1));
  if (!packet) return aErrResource;
  return aLink_PutPacket(m_impl->linkId, packet.get());
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(request.module)) return aErrPacket;
  if (request.type != ueiTypeNone && request.type != ueiTypeByte && request.type != ueiTypeShort &&
      request.type != ueiTypeInt)
    return aErrParam;
  PacketHolder packet(aUEI_CreatePacket(&request, subindex));
  if (!packet) return aErrResource;
  return aLink_PutPacket(m_impl->linkId, packet.get());
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(module, command, option, index, reply, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, aPacketFilter filter) {
  if (!reply || !filter) return aErrParam;
  if (!isConnected()) return aErrConnection;
  // Both the module argument and the reply's own module must be valid, because the filter compares
  // the reply's fields.
  if (!sValidModule(module) || !sValidModule(reply->module)) return aErrPacket;
  unsigned long timeout = sREPLY_MS;
  if (reply->type == ueiTypeBytes && reply->v.bytes.length > sLARGE_PAYLOAD) {
    timeout = sLARGE_REPLY_MS;
    aDebugging_Print(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                     timeout);
  }
  // The requested type is kept before the filter rewrites it. A get asking subindex 2 that is
  // answered by a 6-byte reply for subindex 5 stays type byte and ends with aErrPacket.
  const uint32_t asked = reply->type;
  PacketHolder packet(aLink_AwaitFirst(m_impl->linkId, filter, reply, timeout));
  if (!packet) return aErrTimeout;
  // The standard filter decodes by data length; a reply it took but could not decode would
  // otherwise leave the request's own value in place as if it were the answer.
  if (filter == sUEIFilter && !(packet.get()->data[2] & aUEI_ERROR) &&
      !sDecoded(packet.get()->dataSize, asked, reply->type))
    return aErrPacket;
  return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  uei match{};
  match.module = module;
  match.command = command;
  match.option = option;
  match.specifier = index;
  // The drain uses the UEI filter against an untyped match, so only header fields decide which
  // packets go.
  aLink_DrainPackets(m_impl->linkId, sUEIFilter, &match);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  // One byte of the packet goes to the command, so the data may be one byte shorter than
  // aPACKET_MAX_DATA.
  if (length > aPACKET_MAX_DATA - 1) return aErrParam;
  if (length && !data) return aErrParam;
  if (!sValidModule(module)) return aErrPacket;
  uint8_t bytes[aPACKET_MAX_DATA];
  bytes[0] = command;
  if (length) std::memcpy(bytes + 1, data, length);
  return sPut(m_impl->linkId, module, bytes, length + 1u);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* buffer) {
  if (!length || !buffer || (*length && !prefix)) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  // *length on entry is the prefix length; a length of 0 takes the first packet of any kind.
  CommandMatch match{prefix, *length};
  PacketHolder packet(aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &match, sREPLY_MS));
  if (!packet) return aErrTimeout;
  *length = packet.get()->dataSize;
  // The whole reply is copied, so buffer must hold aPACKET_MAX_DATA bytes whatever the prefix
  // length.
  std::memcpy(buffer, packet.get()->data, packet.get()->dataSize);
  return aErrNone;
}

aErr Link::dropMatchingPackets(const uint8_t* prefix, uint8_t length, size_t* dropped) {
  if (length && !prefix) return aErrParam;
  // Only an id is needed, not a running link, so queued packets can be dropped while a link is
  // failing.
  if (m_impl->linkId == 0) return aErrConnection;
  CommandMatch match{prefix, length};
  const size_t count = aLink_DrainPackets(m_impl->linkId, sCommandFilter, &match);
  if (dropped) *dropped = count;
  return aErrNone;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!isConnected()) return aErrConnection;
  if (!capacity) return aErrParam;
  if (!sValidModule(module)) return aErrPacket;
  return sSlotQuery(m_impl->linkId, module, sSLOT_CAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!isConnected()) return aErrConnection;
  if (!size) return aErrParam;
  if (!sValidModule(module)) return aErrPacket;
  return sSlotQuery(m_impl->linkId, module, sSLOT_SIZE, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
  if (!data) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  const aLinkRef id = m_impl->linkId;
  // A store slot is written through a handle: open for writing, send chunked writes, then close.
  const uint8_t handle = sOpenSlot(id, module, sSLOT_OPEN_WRITE, store, slot);
  if (handle == sSLOT_NO_HANDLE) return aErrMedia;
  aErr err = aErrNone;
  for (size_t offset = 0; err == aErrNone && offset < length;) {
    const size_t n = std::min(sSLOT_CHUNK, length - offset);
    uint8_t request[3 + sSLOT_CHUNK] = {cmdSLOT, sSLOT_WRITE, handle};
    std::memcpy(request + 3, data + offset, n);
    // The module echoes a one-byte sum of each chunk in data[3]. Bytes 0x80 and 0x90 sum to 0x10
    // (mod 256).
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
      sum = static_cast<uint8_t>(sum + data[offset + i]);
    PacketHolder reply(sExchange(id, module, request, 3 + n, sSlotFilter, sREPLY_MS, &err));
    if (!reply) break;
    // The error bit takes precedence; otherwise a reply that is not four bytes, or whose sum
    // differs, gives aErrIO.
    if (reply.get()->data[1] & sSLOT_ERROR)
      err = sErrorCode(reply.get(), 3);
    else if (reply.get()->dataSize != 4 || reply.get()->data[3] != sum)
      err = aErrIO;
    offset += n;
  }
  // The handle is closed whatever happened, and an earlier write error takes precedence over the
  // close's result.
  const aErr closed = sCloseSlot(id, module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* length) {
  if (!buffer || !length) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!sValidModule(module)) return aErrPacket;
  const aLinkRef id = m_impl->linkId;
  size_t size = 0;
  // The slot's size, asked for first, bounds the reads.
  aErr err = sSlotQuery(id, module, sSLOT_SIZE, store, slot, &size);
  if (err != aErrNone) return err;
  const uint8_t handle = sOpenSlot(id, module, sSLOT_OPEN_READ, store, slot);
  if (handle == sSLOT_NO_HANDLE) return aErrMedia;
  // At most capacity bytes are read. A slot of 100 bytes read into 64 stops at 64, sets *length to
  // 64 and returns aErrOverrun.
  const size_t n = std::min(capacity, size);
  size_t received = 0;
  while (err == aErrNone && received < n) {
    const uint8_t request[3] = {cmdSLOT, sSLOT_READ, handle};
    PacketHolder reply(
        sExchange(id, module, request, sizeof request, sSlotFilter, sREPLY_MS, &err));
    if (!reply) break;
    const aPacket* p = reply.get();
    if (p->data[1] & sSLOT_ERROR) {
      err = sErrorCode(p, 3);
    } else if (p->dataSize <= 3) {
      err = aErrUnknown;
    } else {
      // The payload follows three header bytes, and a reply longer than what is still wanted is
      // cut to fit.
      const size_t take = std::min<size_t>(p->dataSize - 3u, n - received);
      std::memcpy(buffer + received, p->data + 3, take);
      received += take;
    }
  }
  const aErr closed = sCloseSlot(id, module, handle);
  if (err == aErrNone) err = closed;
  if (err != aErrNone) return err;
  *length = n;
  // *length is set only when reading and closing succeeded.
  return size > capacity ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity,
                          size_t* length) {
  if (!isConnected()) return aErrConnection;
  if (!buffer || !length) return aErrParam;
  if (!sValidModule(module)) return aErrPacket;
  const aLinkRef id = m_impl->linkId;
  aErr err = aErrNone;
  size_t count = 0;
  bool first = true;
  // The loop starts as if a full packet had come. Each full-size reply means another chunk
  // follows, and a shorter one ends the read.
  uint8_t lastLength = aPACKET_MAX_DATA;
  while (err == aErrNone && lastLength == aPACKET_MAX_DATA) {
    const uint8_t request[2] = {cmdFACTORY, static_cast<uint8_t>((selector & sFACTORY_SELECTOR) |
                                                                 (first ? sFACTORY_FIRST : 0))};
    first = false;
    PacketHolder reply(
        sExchange(id, module, request, sizeof request, sFactoryFilter, sREPLY_MS, &err));
    if (!reply) break;
    const aPacket* p = reply.get();
    lastLength = p->dataSize;
    if (p->dataSize < COMMAND_OVERHEAD) {
      err = aErrUnknown;
    } else if (p->data[1] & sFACTORY_ERROR) {
      err = sErrorCode(p, 2);
    } else if (count + (p->dataSize - COMMAND_OVERHEAD) >= capacity) {
      err = aErrOverrun;
    } else {
      std::memcpy(buffer + count, p->data + COMMAND_OVERHEAD, p->dataSize - COMMAND_OVERHEAD);
      count += p->dataSize - COMMAND_OVERHEAD;
    }
  }
  if (err != aErrNone) return err;
  // The close reports the bytes received, and *length is set only when the close succeeds.
  err = sFactoryClose(id, module, count);
  if (err == aErrNone) *length = count;
  return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length) {
  if (!isConnected()) return aErrConnection;
  if (length && !data) return aErrParam;
  if (!sValidModule(module)) return aErrPacket;
  const aLinkRef id = m_impl->linkId;
  aErr err = aErrNone;
  bool first = true;
  for (size_t offset = 0; err == aErrNone && offset < length;) {
    // Each write carries up to sFACTORY_CHUNK bytes after the two command bytes, with the write
    // flag set and the first flag only on the first chunk.
    const size_t n = std::min(sFACTORY_CHUNK, length - offset);
    uint8_t request[aPACKET_MAX_DATA] = {
        cmdFACTORY, static_cast<uint8_t>((selector & sFACTORY_SELECTOR) | sFACTORY_WRITE |
                                         (first ? sFACTORY_FIRST : 0))};
    first = false;
    std::memcpy(request + COMMAND_OVERHEAD, data + offset, n);
    PacketHolder reply(
        sExchange(id, module, request, COMMAND_OVERHEAD + n, sFactoryFilter, sREPLY_MS, &err));
    if (!reply) break;
    // A good write reply is only the two command bytes; any payload gives aErrSize.
    if (reply.get()->data[1] & sFACTORY_ERROR)
      err = sErrorCode(reply.get(), 2);
    else if (reply.get()->dataSize != COMMAND_OVERHEAD)
      err = aErrSize;
    offset += n;
  }
  if (err != aErrNone) return err;
  // The total length goes in the close; with length 0 no chunk is written and only the close is
  // sent.
  return sFactoryClose(id, module, length);
}

aErr Link::enablePacketLog(const char* path) {
  if (!m_impl->linkId) return aErrConfiguration;
  // The file is opened first: a log that cannot reach its file is not switched on at all.
  bool made = false;
  // A logger is made only when none exists and a path is given, so a second call or a null path
  // reuses or skips the file.
  if (!m_impl->packetLogger && path) {
    const aErr err =
        aLogger_CreateChecked(m_impl->linkId, readDebugBuffer, path, &m_impl->packetLogger);
    if (err != aErrNone) return err;
    m_impl->packetLoggerLink = m_impl->linkId;
    made = true;
  }
  // Undoes this call when a later step fails: the ring goes off again and a logger this
  // call made is dropped, so that a failed call leaves nothing behind.
  auto undo = [&](aErr err) {
    aLink_PacketDebug_Disable(m_impl->linkId);
    if (made) {
      aLogger_Destroy(&m_impl->packetLogger);
      m_impl->packetLoggerLink = 0;
    }
    return err;
  };
  // The engine's packet ring records traffic whether or not a logger drains it to a file.
  aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
  if (err != aErrNone) return undo(err);
  // Without a logger the ring is left enabled and the call succeeds.
  if (!m_impl->packetLogger) return aErrNone;
  err = aLogger_Enable(m_impl->packetLogger);
  if (err != aErrNone) return undo(err);
  // sizeof counts the terminator, so the note is six bytes and prints with a trailing NUL
  // character.
  static const char note[] = "START";
  aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_NOTE, sizeof note,
                          reinterpret_cast<const uint8_t*>(note));
  return aErrNone;
}

aErr Link::disablePacketLog() {
  if (!m_impl->linkId) return aErrConfiguration;
  aLink_PacketDebug_Disable(m_impl->linkId);
  // The ring is switched off and the logger disabled but kept, so a later enable reuses the same
  // file.
  return m_impl->packetLogger ? aLogger_Disable(m_impl->packetLogger) : aErrNone;
}

} // namespace Tessarine
} // namespace Merovant
