#include "device/autoGen_I2CClass_CPP.h"

#include <algorithm>
#include <cstring>

namespace Merovant {
namespace Tessarine {

namespace {

constexpr uint8_t sI2C_READ = 0x01;
constexpr uint8_t sI2C_PULLUP = 1;
constexpr uint8_t sSTATUS_ERROR = 0x80;
constexpr uint8_t sSTATUS_CODE = 0x7F;
constexpr uint8_t sREPLY_HEADER = 5; // command, index, address, count, status

// The status byte of a reply: bit 7 flags an error whose code is in bits 0-6; an error
// without a code is still an error.
aErr sStatus(uint8_t status) {
  if (!(status & sSTATUS_ERROR)) return aErrNone;
  const uint8_t code = status & sSTATUS_CODE;
  return code ? static_cast<aErr>(code) : static_cast<aErr>(aErrUnknown);
}

} // namespace

void I2CClass::init(Module* module, uint8_t index) {
  EntityClass::init(module, COMMAND, index);
}

// Sends [8, request...] and takes the reply whose first `prefixLength` data bytes repeat
// [8, request...]; a reply without its status byte is refused.
aErr I2CClass::exchange(const uint8_t* request, uint8_t requestLength, uint8_t prefixLength,
                        uint8_t* reply, uint8_t* replyLength) {
  aErr err = sendPacket(COMMAND, requestLength, request);
  if (err != aErrNone) return err;
  uint8_t prefix[aPACKET_MAX_DATA];
  prefix[0] = COMMAND;
  std::memcpy(prefix + 1, request, prefixLength - 1u);
  *replyLength = prefixLength;
  err = receivePacket(prefix, replyLength, reply);
  if (err != aErrNone) return err;
  if (*replyLength < sREPLY_HEADER) return aErrPacket;
  return sStatus(reply[4]);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > MAX_TRANSFER) return aErrSize;
  if (length && !buffer) return aErrParam;
  const uint8_t request[4] = {getIndex(), static_cast<uint8_t>(address | sI2C_READ), length,
                              m_speed};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr err = exchange(request, sizeof request, 3, reply, &replyLength);
  if (err != aErrNone) return err;
  // Copy no more than was asked for and no more than the packet holds; a count beyond
  // either is reported after the bytes that fit are in the buffer.
  const uint8_t count = reply[3];
  const uint8_t held = static_cast<uint8_t>(replyLength - sREPLY_HEADER);
  const uint8_t n = std::min({count, held, length});
  if (n) std::memcpy(buffer, reply + sREPLY_HEADER, n);
  if (count > held) return aErrPacket;
  if (count > length) return aErrOverrun;
  return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > MAX_TRANSFER) return aErrSize;
  if (length && !data) return aErrParam;
  uint8_t request[4 + MAX_TRANSFER] = {getIndex(), address, length, m_speed};
  if (length) std::memcpy(request + 4, data, length);
  // The reply repeats command, index and address, then a 0 where a read has its count.
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr err = sendPacket(COMMAND, static_cast<uint8_t>(4 + length), request);
  if (err != aErrNone) return err;
  const uint8_t prefix[4] = {COMMAND, getIndex(), address, 0};
  replyLength = sizeof prefix;
  const aErr received = receivePacket(prefix, &replyLength, reply);
  if (received != aErrNone) return received;
  if (replyLength < sREPLY_HEADER) return aErrPacket;
  return sStatus(reply[4]);
}

aErr I2CClass::setPullup(bool enable) {
  const uint8_t request[3] = {getIndex(), sI2C_PULLUP, static_cast<uint8_t>(enable ? 1 : 0)};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  return exchange(request, sizeof request, 3, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t speed) {
  if (speed > MAX_SPEED) return aErrParam;
  m_speed = speed;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const {
  if (!speed) return aErrParam;
  *speed = m_speed;
  return aErrNone;
}

} // namespace Tessarine
} // namespace Merovant
