// I2C transfers, store slots, factory data and the module-level queries against the
// simulated module.
#include "device/autoGen_I2CClass_CPP.h"
#include "tests/device/DeviceSupport.h"

#include <numeric>

namespace devicetest {
namespace {

using Merovant::Tessarine::I2CClass;

// Returns `length` consecutive byte values from `start` upward, e.g. counting(3, 0x30) gives 0x30,
// 0x31, 0x32, so a read-back shows both the order and the offset of the data.
simmodule::Bytes counting(size_t length, uint8_t start = 1) {
  simmodule::Bytes bytes(length);
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

class I2C : public SimFixture {
protected:
  // The base SetUp must run first, because it creates `persona` and `module`. The device at 0xA0
  // then starts as 64 zero bytes, and `bus` is bound to index 0 of the connected module.
  void SetUp() override {
    SimFixture::SetUp();
    persona->addI2CDevice(0xA0, simmodule::Bytes(64, 0));
    bus.init(module.get(), 0);
  }
  I2CClass bus;
};

TEST_F(I2C, WritesAndReadsBackAPresentDevice) {
  simmodule::Bytes data = counting(22, 0x30);
  // The write goes out as 23 bytes: pointer 0x08 followed by 0x30..0x45.
  data.insert(data.begin(), 0x08); // register pointer
  ASSERT_EQ(bus.write(0xA0, static_cast<uint8_t>(data.size()), data.data()), aErrNone);
  const uint8_t pointer = 0x08;
  // Resets the register pointer to 0x08, so the next read starts at the first data byte just
  // written.
  ASSERT_EQ(bus.write(0xA0, 1, &pointer), aErrNone);
  uint8_t buffer[23] = {};
  ASSERT_EQ(bus.read(0xA0, 22, buffer), aErrNone);
  EXPECT_EQ(simmodule::Bytes(buffer, buffer + 22), counting(22, 0x30));
}

// Address 0x50 has no device in the persona. Both directions return the simulator's kIO code,
// while setPullup, which names no address, still succeeds.
TEST_F(I2C, AbsentAddressesAnswerWithTheStatusBit) {
  uint8_t buffer[4];
  const uint8_t data[2] = {1, 2};
  EXPECT_EQ(bus.read(0x50, 2, buffer), simmodule::code::kIO);
  EXPECT_EQ(bus.write(0x50, 2, data), simmodule::code::kIO);
  EXPECT_EQ(bus.setPullup(true), aErrNone);
}

TEST_F(I2C, LengthsAndSpeedsAreCheckedBeforeSending) {
  uint8_t buffer[24] = {};
  // A length of 24 is refused before sending (nothing reaches the module), while 23 is still
  // accepted.
  EXPECT_EQ(bus.read(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(bus.write(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(bus.write(0xA0, 23, buffer), aErrNone); // data length 28
  ASSERT_EQ(bus.setSpeed(2), aErrNone);
  // Speed 4 is refused, and getSpeed still reports 2, so the failed call left the setting alone.
  EXPECT_EQ(bus.setSpeed(4), aErrParam);
  uint8_t speed = 0;
  ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);
}

// Replies a module could get wrong, put in place of the next answer to a 2-byte read.
TEST_F(I2C, ReadRepliesAreTrustedNoFurtherThanTheyGo) {
  // `copied` is how many leading buffer bytes the read may have written; every byte from there on
  // must keep the 0xEE fill.
  struct Case {
    const char* name;
    simmodule::Bytes reply;
    aErr expected;
    size_t copied;
  } cases[] = {
      {"status error without a code", {8, 0, 0xA1, 0, 0x80}, aErrUnknown, 0},
      {"status error with a code", {8, 0, 0xA1, 0, 0x80 | 9}, 9, 0},
      {"no status byte", {8, 0, 0xA1, 2}, aErrPacket, 0},
      {"count beyond the packet", {8, 0, 0xA1, 20, 0, 0x11}, aErrPacket, 1},
      {"count beyond the request",
       {8, 0, 0xA1, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x55},
       aErrOverrun,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persona->replaceNextReply(c.reply);
    uint8_t buffer[8];
    // The 0xEE sentinel makes any byte the read wrote past its allowance visible.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    EXPECT_EQ(bus.read(0xA0, 2, buffer), c.expected);
    for (size_t i = c.copied; i < sizeof buffer; ++i)
      EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
  }
}

using StoreSlots = SimFixture;

TEST_F(StoreSlots, WrittenSlotsReadBackWithTheirSize) {
  const simmodule::Bytes data = counting(60);
  // Writes 60 bytes to slot 1 of store 0 on module 4. Size then reports those 60, while capacity
  // reports the persona's fixed limit.
  ASSERT_EQ(link().loadStoreSlot(4, 0, 1, data.data(), data.size()), aErrNone);
  EXPECT_EQ(persona->slot(0, 1), data);
  size_t size = 0, capacity = 0;
  ASSERT_EQ(link().storeSlotSize(4, 0, 1, &size), aErrNone);
  EXPECT_EQ(size, 60u);
  ASSERT_EQ(link().storeSlotCapacity(4, 0, 1, &capacity), aErrNone);
  EXPECT_EQ(capacity, simmodule::Persona::kSlotCapacity);
  uint8_t buffer[100];
  size_t length = 0;
  ASSERT_EQ(link().unloadStoreSlot(4, 0, 1, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_EQ(simmodule::Bytes(buffer, buffer + length), data);

  // A buffer smaller than the slot gets its first bytes and aErrOverrun.
  ASSERT_EQ(link().unloadStoreSlot(4, 0, 1, buffer, 10, &length), aErrOverrun);
  // With a 10-byte buffer, `length` is the copied count (10), not the slot's 60.
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(simmodule::Bytes(buffer, buffer + 10), counting(10));
}

TEST_F(StoreSlots, AChecksumMismatchFailsAndTheSlotIsStillClosed) {
  // Only the next checksum is corrupted, so the retry below sees a good one.
  persona->corruptNextChecksum();
  const simmodule::Bytes data = counting(60);
  EXPECT_EQ(link().loadStoreSlot(4, 0, 2, data.data(), data.size()), aErrIO);
  // The slot was closed: it opens again at once and takes the data.
  ASSERT_EQ(link().loadStoreSlot(4, 0, 2, data.data(), data.size()), aErrNone);
  EXPECT_EQ(persona->slot(0, 2), data);
}

TEST_F(StoreSlots, ErrorsOfTheModuleAndOfTheCaller) {
  size_t size = 0;
  // Store 7 is out of the persona's range. Its kRange code is passed through unchanged, as are
  // kSize below for one byte over capacity and kRange for store 9.
  EXPECT_EQ(link().storeSlotSize(4, 7, 0, &size), simmodule::code::kRange);
  // A null size pointer fails as aErrParam on the caller's side.
  EXPECT_EQ(link().storeSlotSize(4, 0, 0, nullptr), aErrParam);
  const simmodule::Bytes big(simmodule::Persona::kSlotCapacity + 1, 1);
  EXPECT_EQ(link().loadStoreSlot(4, 0, 3, big.data(), big.size()), simmodule::code::kSize);
  uint8_t buffer[8];
  size_t length = 0;
  EXPECT_EQ(link().unloadStoreSlot(4, 9, 0, buffer, sizeof buffer, &length),
            simmodule::code::kRange);
}

using FactoryData = SimFixture;

TEST_F(FactoryData, WrittenDataReadsBack) {
  // Each length writes selector 2 anew, and reading it back must give exactly that data. `got`
  // starts at 999, so a read that never sets it fails the comparison.
  for (size_t length : {1, 26, 52, 60}) {
    SCOPED_TRACE(length);
    const simmodule::Bytes data = counting(length, 7);
    ASSERT_EQ(link().setFactoryData(4, 2, data.data(), data.size()), aErrNone);
    EXPECT_EQ(persona->factoryData(2), data);
    uint8_t buffer[100];
    size_t got = 999;
    ASSERT_EQ(link().getFactoryData(4, 2, buffer, sizeof buffer, &got), aErrNone);
    EXPECT_EQ(simmodule::Bytes(buffer, buffer + got), data);
  }
}

TEST_F(FactoryData, ABufferWithoutRoomToSpareOrAMissingSelectorFails) {
  const simmodule::Bytes data = counting(30);
  persona->setFactoryData(3, data);
  uint8_t buffer[30];
  size_t got = 0;
  // 30 stored bytes into a 30-byte buffer still gives aErrOverrun: the buffer needs more room than
  // the data exactly fills.
  EXPECT_EQ(link().getFactoryData(4, 3, buffer, sizeof buffer, &got), aErrOverrun);
  // Selector 5 was never set, so the persona answers kNotFound.
  EXPECT_EQ(link().getFactoryData(4, 5, buffer, sizeof buffer, &got), simmodule::code::kNotFound);
}

using ModuleQueries = SimFixture;

TEST_F(ModuleQueries, InformationAndEcho) {
  uint32_t build = 0;
  ASSERT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, persona->build());
  // Flag 0x40 is accepted on entity 8 and 0x80 is refused there by the module, yet 0x80 passes on
  // entity 4. The masks 0xC0 and 0x01 are rejected as aErrParam.
  EXPECT_EQ(module->hasUEI(3, 8, 0, 0x40), aErrNone);
  EXPECT_EQ(module->hasUEI(3, 8, 0, 0x80), simmodule::code::kInvalidOption);
  EXPECT_EQ(module->hasUEI(3, 4, 0, 0x80), aErrNone);
  EXPECT_EQ(module->hasUEI(3, 8, 0, 0xC0), aErrParam);
  EXPECT_EQ(module->hasUEI(3, 8, 0, 0x01), aErrParam);
  uint8_t quantity = 0;
  ASSERT_EQ(module->classQuantity(8, &quantity), aErrNone);
  EXPECT_EQ(quantity, 1);
  ASSERT_EQ(module->subClassQuantity(3, 0, &quantity), aErrNone);
  EXPECT_EQ(quantity, 1);
  ASSERT_EQ(module->entityGroup(8, 0, &quantity), aErrNone);
  EXPECT_EQ(quantity, 8);
  const uint8_t echo[3] = {1, 2, 3};
  EXPECT_EQ(module->debug(echo, sizeof echo), aErrNone);
  EXPECT_EQ(module->debug(echo, 0), aErrNone);
}

TEST_F(ModuleQueries, RepliesOfTheWrongShape) {
  // A reply with three value bytes is rejected as aErrSize. With four, 1, 2, 3, 4 read most
  // significant first give 0x01020304 = 16909060.
  persona->replaceNextReply({0x49, 0xFF, 1, 2, 3});
  uint32_t build = 0;
  EXPECT_EQ(module->getBuild(&build), aErrSize);
  persona->replaceNextReply({0x49, 0xFF, 1, 2, 3, 4});
  ASSERT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 16909060u);
  // An echo reply whose data differs from what was sent gives aErrIO.
  persona->replaceNextReply({0x17, 1, 2, 4});
  const uint8_t echo[3] = {1, 2, 3};
  EXPECT_EQ(module->debug(echo, sizeof echo), aErrIO);
  persona->replaceNextReply({0x49, 4, 9, 1});
  uint8_t quantity = 0;
  EXPECT_EQ(module->classQuantity(8, &quantity), aErrUnknown);
}

} // namespace
} // namespace devicetest
