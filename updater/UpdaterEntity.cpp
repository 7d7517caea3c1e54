/*
 * Drives a module's upgrade command through request/reply pairs on the module's link: LoaderInit
 * opens the loader, TransferPrepare gets the module's block size, LoaderTransfer and
 * FirmwareTransfer send data through _block_transfer, FirmwareWrite commits each firmware block,
 * LoaderStart sends LOAD and may look for the module again, and LoaderReboot waits for the link to
 * drop. init must run first, since it sets the module and the flags every other method reads. The
 * state they share is m_module, validate, routed, ueiData and m_found_again. ueiData stays off
 * until CheckUEIDataSupport succeeds, and it chooses how _block_transfer sends data.
 */
#include "updater/UpdaterEntity.h"

#include "app/Log.h"
#include "device/autoGen_SystemClass_CPP.h"
#include "link/aError.h"
#include "link/aPacket.h"
#include "link/unix_time.h"
#include "updater/FindAgain.h"
#include "updater/ModuleIdentity.h"

#include <algorithm>
#include <cstring>

using Merovant::Tessarine::Link;
using Merovant::Tessarine::Module;
using Merovant::Tessarine::SystemClass;

namespace {

// The pause between checks of the link in LoaderReboot.
constexpr unsigned sREBOOT_POLL_MS = 250;
// Matches every upgrade reply, whatever its option, so replies left over from earlier requests can
// be dropped.
constexpr uint8_t sUPGRADE_PREFIX[1] = {cmdUPGRADE};

// Reads four bytes most significant first: 00 01 02 03 gives 0x00010203. The caller must have four
// readable bytes.
uint32_t sGetInt(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

UpdaterEntity::UpdaterEntity() = default;

// Clears ueiData, so data goes out in packets until CheckUEIDataSupport turns on the UEI path
// again. The entity's packets use the upgrade command at this index.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate_transfers,
                         bool routed_module) {
  m_module = module;
  validate = validate_transfers;
  routed = routed_module;
  ueiData = false;
  EntityClass::init(module, cmdUPGRADE, index);
}

// Late replies to an earlier request are dropped before sending, so they cannot be read as the
// answer to this one. With no link the result is aErrResource.
aErr UpdaterEntity::_request(const uint8_t* data, uint8_t length) {
  Link* l = link();
  if (!l) return aErrResource;
  size_t dropped = 0;
  l->dropMatchingPackets(sUPGRADE_PREFIX, 1, &dropped);
  if (dropped) Log::log(DEBUG_Network_FIRM, "NETWORK: dropped %zu late upgrade replies\n", dropped);
  return sendPacket(cmdUPGRADE, length, data);
}

// On entry length holds the size of the prefix (command and option). On return it holds the reply
// length, and the buffer starts with that prefix, so callers read fields from index 2 on.
aErr UpdaterEntity::_reply(uint8_t option, uint8_t* length, uint8_t* buffer) {
  const uint8_t prefix[2] = {cmdUPGRADE, option};
  *length = 2;
  return receivePacket(prefix, length, buffer);
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[1] = {val_UPGRADE_INIT};
  aErr err = _request(request, 1);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t length = 0, reply[aPACKET_MAX_DATA];
  err = _reply(val_UPGRADE_INIT, &length, reply);
  if (err != aErrNone) return err;
  // The load base sits at bytes 2 to 5, so at least six bytes are needed. The base is only logged.
  if (length <= 5) return aErrPacket;
  const uint32_t base = sGetInt(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

// The request carries the flags and the image's first four bytes (its load address). The reply's
// status byte must be 0, and bytes 3 and 4 give the block size, most significant first: 0x01 0x00
// gives 256. The value of *block_size on entry is only logged.
aErr UpdaterEntity::TransferPrepare(const unsigned char* image, uint32_t length, uint8_t flags,
                                    uint16_t* block_size) {
  // The image starts with its 4-byte load address.
  if (!image || !block_size || length < 4) {
    Log::log(0, "NETWORK: A block of %u bytes has no load address.\n", length);
    return aErrParam;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
           static_cast<int>(length), flags, *block_size);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
           "%02X]} \n",
           flags, image[0], image[1], image[2], image[3]);
  const uint32_t address = sGetInt(image);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
  const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, image[0], image[1], image[2], image[3]};
  aErr err = _request(request, 6);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply_length = 0, reply[aPACKET_MAX_DATA];
  err = _reply(val_UPGRADE_STATUS, &reply_length, reply);
  if (err != aErrNone) return err;
  // A missing or nonzero status is a refusal. A status of 0 without a block size is a short packet
  // instead.
  if (reply_length < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  if (reply_length < 5) {
    Log::log(0, "NETWORK: PREPARE reply of %d bytes carries no block size.\n", reply_length);
    return aErrPacket;
  }
  *block_size = static_cast<uint16_t>((reply[3] << 8) | reply[4]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
           *block_size);
  return aErrNone;
}

// Sends the whole buffer in one UEI write, adds its bytes to the caller's checksum and reports it
// as one block.
aErr UpdaterEntity::_block_transfer_uei_helper(const unsigned char* data, uint32_t length,
                                               uint32_t* blocks, uint32_t* checksum) {
  Log::log(DEBUG_Network_FIRM,
           "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  if (Link* l = link()) l->dropMatchingPackets(sUPGRADE_PREFIX, 1);
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  for (uint32_t i = 0; i < length; ++i)
    *checksum += data[i];
  *blocks = 1;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  return aErrNone;
}

// The checksum is local, so validation covers only the data of this call. In the packet path
// *blocks is added to and never reset; the UEI path sets it to 1.
aErr UpdaterEntity::_block_transfer(const unsigned char* data, uint32_t length, uint32_t* blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t checksum = 0;
  uint32_t sent = 0;
  aErr err = aErrNone;
  if (ueiData) {
    err = _block_transfer_uei_helper(data, length, blocks, &checksum);
    if (err != aErrNone) return err;
    sent = length;
  } else {
    // Counts refusals in a row; each accepted chunk resets the count.
    int refusals = 0;
    while (sent < length && err == aErrNone) {
      // A payload of 2*DATA_CHUNK+1 bytes goes as three requests, and the last one carries one
      // byte.
      const uint32_t chunk = std::min(length - sent, DATA_CHUNK);
      Log::log(DEBUG_Network_FIRM,
               "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
               static_cast<int>(chunk));
      uint8_t request[1 + DATA_CHUNK];
      request[0] = val_UPGRADE_DATA;
      std::memcpy(request + 1, data + sent, chunk);
      err = _request(request, static_cast<uint8_t>(1 + chunk));
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t reply_length = 0, reply[aPACKET_MAX_DATA];
      // The reply must echo the DATA option and carry at index 2 how many bytes the module took.
      if (_reply(val_UPGRADE_DATA, &reply_length, reply) != aErrNone || reply_length < 3) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      // sent is not moved on, so the same chunk goes again. After DATA_RETRIES+1 refusals in a row
      // err is set, and the loop condition ends the transfer.
      if (reply[2] != chunk) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                 reply[2], static_cast<int>(chunk));
        // The chunk goes again, but not for ever: a module that keeps refusing it has failed.
        if (++refusals > DATA_RETRIES) {
          Log::log(0, "\nNETWORK: Module refused a %u byte data chunk %d times.\n", chunk,
                   refusals);
          err = aErrPacket;
        }
        continue;
      }
      refusals = 0;
      for (uint32_t i = 0; i < chunk; ++i)
        checksum += data[sent + i];
      sent += chunk;
      *blocks += 1;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
               static_cast<int>(chunk), static_cast<int>(length - sent), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(sent),
           static_cast<int>(length));
  // The module is only asked for its sum when the transfer worked and validate is set.
  if (err != aErrNone || !validate) return err;

  Log::log(DEBUG_Network_FIRM,
           "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const uint8_t request[1] = {val_UPGRADE_SUM};
  // Its result is not checked; a request that never went out shows up as a missing STATUS reply.
  _request(request, 1);
  uint8_t reply_length = 0, reply[aPACKET_MAX_DATA];
  if (_reply(val_UPGRADE_STATUS, &reply_length, reply) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  // A refusal may come without a sum; a sum must be whole before it is read.
  const uint8_t status = reply_length >= 3 ? reply[2] : 0xFF;
  // When the reply carries no sum, ~checksum can never equal checksum, so a short reply fails even
  // with status 0.
  const uint32_t sum = reply_length >= 7 ? sGetInt(reply + 3) : ~checksum;
  if (status == 0 && sum == checksum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
             status, checksum, sum, static_cast<int>(*blocks));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, checksum,
           sum);
  return aErrInvalidOption;
}

// Strips the 4-byte load address and sends the rest in one _block_transfer, with no block size
// from the module. The address is only logged.
aErr UpdaterEntity::LoaderTransfer(const unsigned char* image, uint32_t length) {
  if (!image || length < 4) {
    Log::log(0, "NETWORK: A loader block of %u bytes has no load address.\n", length);
    return aErrParam;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sGetInt(image),
           static_cast<int>(length - 4));
  uint32_t blocks = 0;
  return _block_transfer(image + 4, length - 4, &blocks);
}

// m_found_again is cleared on each call and set only when the module was found again in its loader
// after LOAD went unanswered. The module's identity is captured before LOAD, while its link is
// still up.
aErr UpdaterEntity::LoaderStart() {
  m_found_again = false;
  // Where the module is now: should it drop its link without answering LOAD, it is looked
  // for there again, and nowhere else (not on another transport, not another loader).
  ModuleIdentity identity;
  linkSpec spec{};
  bool placed = false;
  if (m_module && m_module->getLinkSpecifier(&spec) == aErrNone) {
    // When Capture fails, only the transport and the serial number from the link are kept, and
    // _reconnect then does not require the module's place.
    placed = ModuleIdentity::Capture(*m_module, spec.serial_num, &identity);
    if (!placed) {
      identity.type = spec.type;
      identity.serial = spec.serial_num;
    }
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const uint8_t request[1] = {val_UPGRADE_LOAD};
  aErr err = _request(request, 1);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t length = 0, reply[aPACKET_MAX_DATA];
  // A LOAD answered directly needs no reconnect.
  if (_reply(val_UPGRADE_LOAD, &length, reply) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The module may have dropped its link while it started the loader.
  err = _reconnect(identity, placed);
  // Any failure to find the module again is reported as aErrTimeout; the real error is only
  // logged.
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  if (!routed) {
    // Found again where it was, showing its own serial number or the unset one: it restarted
    // into its loader, which cannot answer a LOAD sent over the link before, so LOAD stays
    // unanswered (a time-out, as the caller knows it) without waiting for that answer.
    m_found_again = true;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader back after LOAD went unanswered\n");
    return aErrTimeout;
  }
  // Behind a router the module may still answer LOAD after its use of the link is made again, so
  // the reply is read once more.
  err = _reply(val_UPGRADE_LOAD, &length, reply);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
           aError_GetErrorText(err));
  return aErrTimeout;
}

// The method only ever sets ueiData, and only when hasUEI succeeds; init is what clears it.
aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!m_module) return aErrResource;
  const aErr err = m_module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  if (err == aErrNone) ueiData = true;
  return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!m_module) return aErrResource;
  SystemClass system;
  system.init(m_module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n",
           static_cast<int>(features), err);
  if (err != aErrNone) return err;
  // Pooled packets are turned on only when the top feature bit is set. Without that bit the link
  // is left as it is and the result is aErrNone.
  if (features & 0x80000000u) {
    Link* l = link();
    if (!l) return aErrConnection;
    return l->enablePooledPackets(true);
  }
  return aErrNone;
}

// Splits the payload after the 4-byte address into pieces of block_size. Each piece goes through
// _block_transfer, which may split it again, and is then committed with FirmwareWrite. A 1000-byte
// payload with a block size of 256 goes as 256, 256, 256 and 232, each followed by a WRITE.
aErr UpdaterEntity::FirmwareTransfer(const unsigned char* image, uint32_t length,
                                     uint16_t block_size, UpdaterDisplayInterface& display) {
  if (!image || length < 4) {
    Log::log(0, "NETWORK: A firmware block of %u bytes has no load address.\n", length);
    return aErrParam;
  }
  // A block size of 0 would never move the transfer on.
  if (block_size == 0) {
    Log::log(0, "NETWORK: Module gave a block size of 0; firmware cannot be sent.\n");
    return aErrRange;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sGetInt(image),
           static_cast<int>(length - 4));
  uint32_t remaining = length - 4;
  const unsigned char* data = image + 4;
  uint32_t blocks = 0;
  aErr err = aErrNone;
  Log::timestamped = false;
  display.display_progress(true);
  while (remaining > 0 && err == aErrNone) {
    const uint32_t chunk = std::min<uint32_t>(remaining, block_size);
    uint32_t chunk_blocks = 0;
    err = _block_transfer(data, chunk, &chunk_blocks);
    if (err != aErrNone) break;
    data += chunk;
    remaining -= chunk;
    ++blocks;
    // The ratio counts the address bytes too: with a length of 1004, the first piece of 256 shows
    // (1004-744)/1004, about 0.26, and the last shows 1.
    display.update_progress(static_cast<double>(length - remaining) / length, "");
    // The report is optional. Its block index and block count are kept as they are; only the byte
    // counts change.
    if (report != nullptr)
      report->Step(report->Progress().block, report->Progress().blocks, length - 4 - remaining,
                   length - 4);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
    // An error from WRITE ends the loop through its condition.
    err = FirmwareWrite(static_cast<uint16_t>(chunk));
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - remaining), static_cast<int>(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// The count goes most significant first: 300 becomes 0x01 0x2C. Only a STATUS reply with status 0
// counts as success.
aErr UpdaterEntity::FirmwareWrite(uint16_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           count);
  const uint8_t request[3] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count)};
  aErr err = _request(request, 3);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
             aError_GetErrorText(err));
    return err;
  }
  uint8_t length = 0, reply[aPACKET_MAX_DATA];
  err = _reply(val_UPGRADE_STATUS, &length, reply);
  if (err != aErrNone || length < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

// Waits even when REBOOT could not be sent, and when the link drops it returns that send error.
// Polling happens only while the link is up, every sREBOOT_POLL_MS.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t request[1] = {val_UPGRADE_REBOOT};
  aErr result = _request(request, 1);
  if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint64_t start = aTime_GetMSTicks();
  while (m_module && m_module->isConnected()) {
    aTime_MSSleep(sREBOOT_POLL_MS);
    display.update_spinner(true, "Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    // A routed module's link goes through the router and stays up, so one pause is the whole wait.
    if (routed) break;
    // A module that ignores REBOOT keeps its link: give up after a bounded wait.
    if (aTime_GetMSTicks() - start >= reboot_drop_wait_ms) {
      display.update_spinner(false, "Verifying Update");
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Module did not restart after REBOOT: its link was still up after %.1f sec",
                      reboot_drop_wait_ms / 1000.0);
      return result != aErrNone ? result : aErrTimeout;
    }
  }
  display.update_spinner(false, "Verifying Update");
  return result;
}

// Builds the search policy from the captured identity and passes it to FindAgain. Attempts,
// pauses, and whether an unset serial number is accepted and the place must match all come from
// constants and from placed.
aErr UpdaterEntity::_reconnect(const ModuleIdentity& identity, bool placed) {
  if (!m_module) return aErrResource;
  FindPolicy policy;
  policy.attempts = RECONNECT_ATTEMPTS;
  policy.pause_ms = RECONNECT_PAUSE_MS;
  // Behind a router the router's link stays up while the module restarts: the module's own
  // use of it is made again, as often as it takes.
  if (routed)
    policy.look = [this](std::string*) {
      m_module->disconnect();
      return m_module->reconnect();
    };
  else if (identity.type == LINKTYPE_NONE)
    return aErrNotFound;
  policy.unset_serial = placed;
  policy.place_required = placed;
  policy.missed = [](int attempt, aErr err, const std::string& why) {
    // The first attempt is not logged as a miss.
    if (attempt == 0) return;
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device (attempt %d of %d, %d%s%s)\n",
             attempt, RECONNECT_ATTEMPTS, err, why.empty() ? "" : ": ", why.c_str());
  };
  Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect at %s\n", identity.Place().c_str());
  const aErr err = identity.FindAgain(*m_module, policy);
  if (err == aErrNone) Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
  return err;
}
