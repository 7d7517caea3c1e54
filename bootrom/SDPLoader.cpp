#include "bootrom/SDPLoader.h"

#include "app/Log.h"

#include <algorithm>
#include <string>

namespace {

constexpr unsigned char sCOMMAND_REPORT = 0x01;
constexpr unsigned char sDATA_REPORT = 0x02;
constexpr unsigned sREAD_REGISTER = 0x0101;
constexpr unsigned sWRITE_FILE = 0x0404;
constexpr unsigned sERROR_STATUS = 0x0505;
constexpr unsigned sJUMP_ADDRESS = 0x0B0B;
constexpr unsigned char sFORMAT_32 = 0x20;
constexpr int sALIVE_ATTEMPTS = 5;

void sPut16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

void sPut32(std::vector<unsigned char>& out, unsigned v) {
  sPut16(out, v >> 16);
  sPut16(out, v & 0xFFFF);
}

// Report number, command type, address, format, data count; the data word and the reserved
// byte are the padding.
std::vector<unsigned char> sCommand(unsigned type, unsigned address, unsigned char format,
                                    unsigned count) {
  std::vector<unsigned char> c;
  c.push_back(sCOMMAND_REPORT);
  sPut16(c, type);
  sPut32(c, address);
  c.push_back(format);
  sPut32(c, count);
  return c;
}

} // namespace

void SDPLoader::_fillCommand(std::vector<unsigned char>& command) {
  if (command.size() < COMMAND_SIZE) command.resize(COMMAND_SIZE, 0);
}

std::vector<unsigned char> SDPLoader::_createStatusPacket() {
  std::vector<unsigned char> c = sCommand(sERROR_STATUS, 0, 0, 0);
  _fillCommand(c);
  return c;
}

std::vector<unsigned char> SDPLoader::_createWriteFilePacket(unsigned address, unsigned length) {
  std::vector<unsigned char> c = sCommand(sWRITE_FILE, address, sFORMAT_32, length);
  _fillCommand(c);
  return c;
}

std::vector<unsigned char> SDPLoader::_createJumpPacket(unsigned address) {
  std::vector<unsigned char> c = sCommand(sJUMP_ADDRESS, address, 0, 0);
  _fillCommand(c);
  return c;
}

std::vector<unsigned char> SDPLoader::_create4ByteReadRegisterPacket(unsigned address) {
  std::vector<unsigned char> c = sCommand(sREAD_REGISTER, address, sFORMAT_32, 4);
  _fillCommand(c);
  return c;
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& buffer) {
  std::string text;
  char b[8];
  for (unsigned char c : buffer) {
    std::snprintf(b, sizeof b, "%X ", c);
    text += b;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::setLoader(SDPLoader_Interface* t) {
  if (t == nullptr || transport) return false;
  transport.reset(t);
  return true;
}

int SDPLoader::init() {
  if (!transport) return SDP_NO_TRANSPORT;
  if (!transport->init())
    return transport->accessDenied() ? SDP_ACCESS_DENIED : SDP_INIT_FAILED;
  if (!transport->framed()) _resynchronise();
  return SDP_OK;
}

// A boot ROM on a byte stream reads commands as 16-byte frames counted from the first byte it
// ever received, and drops a frame it cannot read without answering. Stray bytes sent before
// (the other family's synchronisation probe, for one) leave it part-way into a frame, so
// every later command would straddle two frames. An error-status command that is answered
// shows the framing right; each one that is not is followed by one filler byte, which moves
// the framing on by one, so at most one round per byte of a frame finds it. The result is
// not judged here: a ROM that never answers is reported by the first command that needs it.
bool SDPLoader::_resynchronise() {
  static const std::vector<unsigned char> filler = {sDATA_REPORT, 0x00};
  for (size_t round = 0; round < COMMAND_SIZE; ++round) {
    const std::vector<unsigned char> command = _createStatusPacket();
    if (transport->writeData(command) <= 0) return false;
    std::vector<unsigned char> reply;
    transport->readData(reply, REPLY_WAIT_MS);
    unsigned word = 0;
    if (_expectResponse(reply, word)) {
      if (round > 0) Log::log(DEBUG_iMXSerial, "Command framing found after %zu bytes\n", round);
      return true;
    }
    if (transport->writeData(filler) <= 0) return false;
  }
  Log::log(DEBUG_iMXSerial, "No answer while looking for the command framing\n");
  return false;
}

bool SDPLoader::_expectResponse(const std::vector<unsigned char>& reply, unsigned& word) {
  word = 0;
  return transport->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& reply) {
  unsigned word = 0;
  return _expectResponse(reply, word) && word == WRITE_FILE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& reply) {
  unsigned word = 0;
  return _expectResponse(reply, word) && word == ACK;
}

bool SDPLoader::_isConnectionAlive() {
  for (int attempt = 0; attempt < sALIVE_ATTEMPTS; ++attempt) {
    const std::vector<unsigned char> command = _createStatusPacket();
    const long written = transport->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
    _printBuffer(command);
    std::vector<unsigned char> reply;
    const long got = transport->readData(reply, REPLY_WAIT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    _printBuffer(reply);
    unsigned word = 0;
    if (_expectResponse(reply, word)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned address) {
  if (!transport) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive()) return SDP_NO_ANSWER;
  const std::vector<unsigned char> command =
      _createWriteFilePacket(address, static_cast<unsigned>(image.size()));
  long result = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  _printBuffer(command);
  if (result <= 0) {
    Log::log(DEBUG_iMXSerial, "Error writing the write-file command. Aborting\n");
    return SDP_WRITE_FAILED;
  }
  size_t sent = 0;
  long total = 0;
  int loop = 0;
  while (sent < image.size()) {
    std::vector<unsigned char> early;
    const long got = transport->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    _printBuffer(early);
    if (got > 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return SDP_EARLY_REPLY;
    }
    const size_t n = std::min(DATA_REPORT_BYTES, image.size() - sent);
    std::vector<unsigned char> report;
    report.reserve(n + 1);
    report.push_back(sDATA_REPORT);
    report.insert(report.end(), image.begin() + static_cast<long>(sent),
                  image.begin() + static_cast<long>(sent + n));
    result = transport->writeData(report);
    if (result <= 0) {
      // The boot ROM now waits for bytes that never come; nothing after this can succeed.
      Log::log(DEBUG_iMXSerial, "Error writing loader data at %zu of %zu. Aborting\n", sent,
               image.size());
      return SDP_WRITE_FAILED;
    }
    total += result;
    sent += n;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(result), static_cast<int>(total), loop, static_cast<long>(sent),
             static_cast<ssize_t>(report.size()));
    ++loop;
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
  std::vector<unsigned char> reply;
  transport->readData(reply, REPLY_WAIT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply);
  if (_expectSuccess(reply)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return SDP_NOT_COMPLETED;
}

void SDPLoader::startLoader(unsigned address) {
  if (!transport) return;
  const std::vector<unsigned char> command = _createJumpPacket(address);
  const long result = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  _printBuffer(command);
  std::vector<unsigned char> discard;
  transport->readData(discard, REPLY_WAIT_MS);
}

int SDPLoader::_readRegister(unsigned address, unsigned& value) {
  const std::vector<unsigned char> command = _create4ByteReadRegisterPacket(address);
  const long written = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
  _printBuffer(command);
  if (written <= 0) return SDP_WRITE_FAILED;
  std::vector<unsigned char> reply;
  const long got = transport->readData(reply, REPLY_WAIT_MS);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
  _printBuffer(reply);
  return _expectResponse(reply, value) ? SDP_OK : SDP_NO_WORD;
}

int SDPLoader::getFingerprint(unsigned long& id) {
  if (!transport) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive()) return SDP_NO_ANSWER;
  unsigned low = 0, high = 0;
  int result = _readRegister(UID_LOW, low);
  if (result != SDP_OK) return result;
  result = _readRegister(UID_HIGH, high);
  if (result != SDP_OK) return result;
  id |= static_cast<unsigned long>(low);
  id |= static_cast<unsigned long>(high) << 32;
  return SDP_OK;
}
