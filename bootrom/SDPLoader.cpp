#include "bootrom/SDPLoader.h"

#include "app/Log.h"
#include "link/unix_time.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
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
// A reply is four security bytes and a word (over the UART; USB carries the same in two
// reports).
constexpr size_t sREPLY_BYTES = 8;
// While a reply is awaited, the transport is looked at in steps no longer than this.
constexpr unsigned sPOLL_STEP_MS = 5;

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
  if (!transport->init()) return transport->accessDenied() ? SDP_ACCESS_DENIED : SDP_INIT_FAILED;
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
  bool found = false;    // the last status request was answered
  bool answered = false; // one was at all
  // Twice round a frame: an answer that came too late for its own round is taken for the
  // next one's, one byte off, which the request that checks a finding shows.
  for (size_t round = 0; round < 2 * COMMAND_SIZE && (answered || round < COMMAND_SIZE); ++round) {
    const std::vector<unsigned char> command = _createStatusPacket();
    const uint64_t sent = aTime_GetMSTicks();
    if (transport->writeData(command) <= 0) return false;
    std::vector<unsigned char> reply;
    // A longer wait than a reply needs: a late answer costs the search a round trip.
    _awaitReply(reply, _replyDeadline(sent, command.size(), sREPLY_BYTES) + REPLY_WAIT_MS, true);
    unsigned word = 0;
    if (_expectResponse(reply, word)) {
      if (found) {
        if (round > 1) Log::log(DEBUG_iMXSerial, "Command framing found after %zu rounds\n", round);
        return true;
      }
      found = answered = true; // checked with one more request before it is believed
      continue;
    }
    found = false;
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

int SDPLoader::_fail(int result, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  failure = text;
  Log::log(DEBUG_iMXSerial, "%s\n", text);
  return result;
}

// When the answer to bytes written since `sent_at` is due: the bytes and the reply cross
// the line at its rate (with a quarter more for a line that is not quite at full speed),
// and the boot ROM then has REPLY_WAIT_MS to answer. Never before REPLY_WAIT_MS from now:
// a write may have taken longer than the line needed.
uint64_t SDPLoader::_replyDeadline(uint64_t sent_at, size_t bytes_sent, size_t reply_bytes) const {
  const uint64_t wire = transport->wireTimeMs(bytes_sent + reply_bytes);
  return std::max(sent_at + wire + wire / 4, aTime_GetMSTicks()) + REPLY_WAIT_MS;
}

// Reads one reply into `reply` until the transport finds its word (true), the deadline
// passes, or REPLY_BOUND bytes arrived without one (false). With `tail`, a reply that has
// begun may take REPLY_TAIL_MS to complete even past the deadline: a boot ROM that started
// to answer is there, and a loaded host must not cut its reply in two.
bool SDPLoader::_awaitReply(std::vector<unsigned char>& reply, uint64_t deadline, bool tail) {
  uint64_t began = 0;
  for (bool first = true;; first = false) {
    const uint64_t now = aTime_GetMSTicks();
    uint64_t limit = deadline;
    if (tail && began != 0) limit = std::max(limit, began + REPLY_TAIL_MS);
    if (now >= limit && !first) return false;
    const unsigned step =
        now >= limit ? 0 : static_cast<unsigned>(std::min<uint64_t>(limit - now, sPOLL_STEP_MS));
    const long got = transport->readData(reply, step);
    // A transport that fails at once (a device gone from the bus) is not asked again and
    // again within the step.
    const uint64_t spent = aTime_GetMSTicks() - now;
    if (got <= 0 && spent < step) aTime_MSSleep(static_cast<unsigned long>(step - spent));
    if (began == 0 && !reply.empty()) began = aTime_GetMSTicks();
    unsigned word = 0;
    if (transport->getDataFromBuffer(reply, 0, word)) return true;
    if (reply.size() >= REPLY_BOUND) return false;
  }
}

bool SDPLoader::_isConnectionAlive(unsigned* security) {
  for (int attempt = 0; attempt < sALIVE_ATTEMPTS; ++attempt) {
    const std::vector<unsigned char> command = _createStatusPacket();
    const uint64_t sent = aTime_GetMSTicks();
    const long written = transport->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
    _printBuffer(command);
    std::vector<unsigned char> reply;
    if (written > 0) _awaitReply(reply, _replyDeadline(sent, command.size(), sREPLY_BYTES), true);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(reply.size()));
    _printBuffer(reply);
    unsigned word = 0;
    if (_expectResponse(reply, word)) {
      unsigned mode = 0;
      if (security != nullptr && transport->getSecurityFromBuffer(reply, mode)) *security = mode;
      // The answers to the requests before may still be on their way: they are not the
      // answer to what comes next.
      if (attempt > 0) {
        std::vector<unsigned char> late;
        transport->readData(late, REPLY_WAIT_MS + transport->wireTimeMs(attempt * sREPLY_BYTES));
        if (!late.empty()) Log::log(DEBUG_iMXSerial, "Dropped %zu late bytes\n", late.size());
      }
      return true;
    }
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned address) {
  failure.clear();
  if (!transport) return SDP_NO_TRANSPORT;
  unsigned security = SECURITY_OPEN;
  if (!_isConnectionAlive(&security))
    return _fail(SDP_NO_ANSWER, "no answer to the status request (%d attempts)", sALIVE_ATTEMPTS);
  // A secured chip would take the image and then refuse to start it: say so before.
  if (security == SECURITY_CLOSED)
    return _fail(SDP_SECURED,
                 "the chip is secured (security mode 0x%08X): it starts only "
                 "signed programs",
                 security);
  if (security != SECURITY_OPEN)
    return _fail(SDP_SECURED, "the chip reports the unknown security mode 0x%08X", security);
  const std::vector<unsigned char> command =
      _createWriteFilePacket(address, static_cast<unsigned>(image.size()));
  const uint64_t phase = aTime_GetMSTicks();
  long result = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  _printBuffer(command);
  if (result <= 0) {
    Log::log(DEBUG_iMXSerial, "Error writing the write-file command. Aborting\n");
    return _fail(SDP_WRITE_FAILED, "the write-file command could not be written");
  }
  size_t on_line = command.size();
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
      return _fail(SDP_EARLY_REPLY, "the boot ROM answered after %zu of %zu image bytes", sent,
                   image.size());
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
      return _fail(SDP_WRITE_FAILED, "image data could not be written at byte %zu of %zu", sent,
                   image.size());
    }
    total += result;
    sent += n;
    on_line += report.size();
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(result), static_cast<int>(total), loop, static_cast<long>(sent),
             static_cast<ssize_t>(report.size()));
    ++loop;
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
  // The completion word comes once the boot ROM has taken the last byte: on a UART that is
  // when the whole file has crossed the line, which may be long after the last write.
  const uint64_t deadline = _replyDeadline(phase, on_line, sREPLY_BYTES);
  std::vector<unsigned char> reply;
  _awaitReply(reply, deadline, true);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply);
  unsigned word = 0;
  if (_expectResponse(reply, word) && word == WRITE_FILE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  if (_expectResponse(reply, word))
    return _fail(SDP_NOT_COMPLETED, "the boot ROM ended the write of %zu bytes with 0x%08X",
                 image.size(), word);
  return _fail(SDP_NOT_COMPLETED, "no completion word within %u ms of the write of %zu bytes",
               static_cast<unsigned>(aTime_GetMSTicks() - phase), image.size());
}

int SDPLoader::startLoader(unsigned address) {
  failure.clear();
  if (!transport) return SDP_NO_TRANSPORT;
  const std::vector<unsigned char> command = _createJumpPacket(address);
  const uint64_t sent = aTime_GetMSTicks();
  const long result = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  _printBuffer(command);
  if (result <= 0) return _fail(SDP_WRITE_FAILED, "the jump command could not be written");
  // A boot ROM that jumps answers with its security mode only and falls silent; one that
  // refuses adds an error word.
  std::vector<unsigned char> reply;
  _awaitReply(reply, _replyDeadline(sent, command.size(), sREPLY_BYTES), true);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(reply.size()));
  _printBuffer(reply);
  unsigned word = 0;
  if (_expectResponse(reply, word))
    return _fail(SDP_JUMP_REFUSED, "the boot ROM refused to start the program at 0x%08X (0x%08X)",
                 address, word);
  return SDP_OK;
}

int SDPLoader::_readRegister(unsigned address, unsigned& value) {
  const std::vector<unsigned char> command = _create4ByteReadRegisterPacket(address);
  const uint64_t sent = aTime_GetMSTicks();
  const long written = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
  _printBuffer(command);
  if (written <= 0)
    return _fail(SDP_WRITE_FAILED, "the read of register 0x%08X could not be written", address);
  std::vector<unsigned char> reply;
  _awaitReply(reply, _replyDeadline(sent, command.size(), sREPLY_BYTES), true);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(reply.size()));
  _printBuffer(reply);
  if (_expectResponse(reply, value)) return SDP_OK;
  return _fail(SDP_NO_WORD, "the read of register 0x%08X brought no value (%zu bytes)", address,
               reply.size());
}

int SDPLoader::getFingerprint(unsigned long& id) {
  failure.clear();
  if (!transport) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive())
    return _fail(SDP_NO_ANSWER, "no answer to the status request (%d attempts)", sALIVE_ATTEMPTS);
  unsigned low = 0, high = 0;
  int result = _readRegister(UID_LOW, low);
  if (result != SDP_OK) return result;
  result = _readRegister(UID_HIGH, high);
  if (result != SDP_OK) return result;
  id |= static_cast<unsigned long>(low);
  id |= static_cast<unsigned long>(high) << 32;
  return SDP_OK;
}
