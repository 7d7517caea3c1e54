#pragma once
// UpdaterEntity: the module's upgrade entity (command 95). Each step of the two-stage
// firmware upgrade is one method: the loader is sent block by block and started, then the
// running loader takes the firmware chunk by chunk, writes each one, and reboots.
//
// Every exchange is a raw command packet to the module answered by a packet taken on its
// first two data bytes. Replies still queued from an earlier request are thrown away before
// each request, so a late reply is never taken for the answer to the next one.

#include "app/UpdaterDisplayInterface.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "updater/ModuleIdentity.h"
#include "updater/OperationReport.h"

#include <cstdint>

constexpr uint8_t cmdUPGRADE = 95;
constexpr uint8_t val_UPGRADE_INIT = 0;
constexpr uint8_t val_UPGRADE_DATA = 1;
constexpr uint8_t val_UPGRADE_LOAD = 2;
constexpr uint8_t val_UPGRADE_PREPARE = 3;
constexpr uint8_t val_UPGRADE_SUM = 4;
constexpr uint8_t val_UPGRADE_WRITE = 5;
constexpr uint8_t val_UPGRADE_REBOOT = 6;
constexpr uint8_t val_UPGRADE_STATUS = 7;
constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

class UpdaterEntity : public Merovant::Tessarine::EntityClass {
public:
  // Bytes of one DATA packet.
  static constexpr uint32_t DATA_CHUNK = 26;
  // A chunk answered with a wrong count is sent again at most this many times.
  static constexpr int DATA_RETRIES = 5;
  // How long a directly reached module may keep its link up after REBOOT.
  static constexpr unsigned REBOOT_DROP_WAIT_MS = 10000;
  // When LOAD went unanswered the module is looked for again where it was (the same USB port,
  // the same TCP/IP address and port), showing its own serial number or the unset one of a
  // loader that does not know it: this many attempts of at most RECONNECT_PAUSE_MS each.
  static constexpr int RECONNECT_ATTEMPTS = 10;
  static constexpr unsigned RECONNECT_PAUSE_MS = 500;

  UpdaterEntity();

  void init(Merovant::Tessarine::Module* module, uint8_t index, bool validate, bool routed);

  aErr LoaderInit();
  // `block_size`: in, the size the caller has; out, the module's.
  aErr TransferPrepare(const unsigned char* image, uint32_t length, uint8_t flags,
                       uint16_t* block_size);
  aErr LoaderTransfer(const unsigned char* image, uint32_t length);
  aErr LoaderStart();
  // Whether the last LoaderStart found the module again itself, in its loader, after LOAD
  // went unanswered: its link is then the loader's, not one still to drop.
  bool FoundAgainAfterLoad() const { return m_found_again; }
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();
  aErr FirmwareTransfer(const unsigned char* image, uint32_t length, uint16_t block_size,
                        UpdaterDisplayInterface& display);
  aErr FirmwareWrite(uint16_t count);
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  // After a block transfer, ask the module for the sum of what it took (SUM) and compare it
  // with the sum sent.
  bool validate = true;
  // The module is reached through a router: its link stays up while it restarts.
  bool routed = false;
  // The loader takes the firmware as UEI bytes writes (found by CheckUEIDataSupport).
  bool ueiData = false;

  // When set, FirmwareTransfer tells it the bytes of the block sent so far after every chunk
  // (the block number is the caller's, told to the report before the block).
  OperationReport* report = nullptr;

  // How long LoaderReboot waits for a directly reached module's link to drop. Tests shorten
  // it.
  unsigned reboot_drop_wait_ms = REBOOT_DROP_WAIT_MS;

private:
  aErr _block_transfer(const unsigned char* data, uint32_t length, uint32_t* blocks);
  aErr _block_transfer_uei_helper(const unsigned char* data, uint32_t length, uint32_t* blocks,
                                  uint32_t* checksum);
  // Finds the module of `identity` again after LOAD went unanswered (`placed` false: its
  // place is not known, so only its own serial number is taken, on its transport).
  aErr _reconnect(const ModuleIdentity& identity, bool placed);
  // Drops late upgrade replies, then sends `length` bytes after the command byte.
  aErr _request(const uint8_t* data, uint8_t length);
  // Awaits a reply starting cmdUPGRADE, `option`; `*length` gets its data length.
  aErr _reply(uint8_t option, uint8_t* length, uint8_t* buffer);

  Merovant::Tessarine::Module* m_module = nullptr;
  bool m_found_again = false;
};
