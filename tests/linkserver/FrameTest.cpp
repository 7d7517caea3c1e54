// The frame-to-packet conversion and the reply rules of the broker and the device filter.
#include "link/aServer_ZeroMQ.h"
#include "Fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using linkserver_test::packetOf;

namespace {

struct FrameCase {
  const char* name;
  std::vector<uint8_t> frame;
  aErr result;
  size_t packets;
};

class FrameToPackets : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameToPackets, SplitsByLengthBytesOrRejectsWhole) {
  const FrameCase& c = GetParam();
  std::vector<aPacket> packets(1); // something already there stays
  EXPECT_EQ(aServer_FrameToPackets(c.frame.data(), c.frame.size(), &packets), c.result);
  // The vector starts with one packet that must survive: a rejected frame appends nothing and
  // never clears what the caller already held, so the size is always 1 plus the expected count.
  ASSERT_EQ(packets.size(), 1 + c.packets);
  // The packets come out in order with their own lengths, and nothing past the frame.
  size_t at = 0;
  // Walks the frame as address byte, length byte, then that many data bytes. For one_packet
  // {4,3,3,0x48,0x20}: at=0 gives address 4, length 3, data {3,0x48,0x20}, and at becomes 5, the
  // frame's end.
  for (size_t i = 1; i < packets.size(); ++i) {
    const aPacket& p = packets[i];
    EXPECT_TRUE(aPacket_IsValid(&p));
    EXPECT_EQ(p.address, c.frame[at]);
    EXPECT_EQ(p.dataSize, c.frame[at + 1]);
    EXPECT_TRUE(aPacket_IsComplete(&p));
    EXPECT_EQ(
        std::vector<uint8_t>(p.data, p.data + p.dataSize),
        std::vector<uint8_t>(c.frame.begin() + at + 2, c.frame.begin() + at + 2 + p.dataSize));
    at += 2u + p.dataSize;
  }
}

// Address 4, length 28 and 28 data bytes make 30 bytes in all. The table accepts this, while
// length_29 (31 bytes of 29) is refused.
std::vector<uint8_t> longest() {
  std::vector<uint8_t> frame = {4, 28};
  frame.resize(30, 0x5A);
  return frame;
}

// A frame of `size` bytes of full packets, the last one shorter.
std::vector<uint8_t> batchOf(size_t size) {
  std::vector<uint8_t> frame;
  while (frame.size() < size) {
    // Each packet takes two header bytes plus up to aPACKET_MAX_DATA data bytes, and the last one
    // takes only what is left of `size`.
    const size_t length = std::min<size_t>(aPACKET_MAX_DATA, size - frame.size() - 2);
    frame.push_back(4);
    frame.push_back(static_cast<uint8_t>(length));
    frame.resize(frame.size() + length, 0x5A);
  }
  return frame;
}

// Each {4,0} is a packet with no data, so `count` packets make a frame of 2·count bytes. This
// tests the packet-count limit apart from the byte limit.
std::vector<uint8_t> emptyPackets(size_t count) {
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < count; ++i)
    frame.insert(frame.end(), {4, 0});
  return frame;
}

// pooled_batch_of_three splits as {4,3,23,1,2}, {4,0} and {0xAF,1,1}, which is 5+2+3 = 10 bytes.
// In second_packet_overstates the second packet claims 4 bytes while 1 remains, so the first,
// well-formed packet is dropped as well. In trailing_byte a lone address byte has no length.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameToPackets,
    testing::Values(
        FrameCase{"one_packet", {0x04, 0x03, 0x03, 0x48, 0x20}, aErrNone, 1},
        FrameCase{"empty_answer", {0x06, 0x00}, aErrNone, 1},
        FrameCase{"longest", longest(), aErrNone, 1},
        FrameCase{"pooled_batch_of_three",
                  {0x04, 0x03, 23, 1, 2, 0x04, 0x00, 0xAF, 0x01, 0x01},
                  aErrNone,
                  3},
        FrameCase{"length_overstates_frame", {0x04, 0x05, 1, 2, 3}, aErrPacket, 0},
        FrameCase{"second_packet_overstates", {0x04, 0x01, 9, 0x04, 0x04, 1}, aErrPacket, 0},
        FrameCase{"trailing_byte", {0x04, 0x01, 9, 0x04}, aErrPacket, 0},
        FrameCase{"zero_address", {0x00, 0x01, 9}, aErrPacket, 0},
        FrameCase{"zero_address_in_batch", {0x04, 0x00, 0x00, 0x00}, aErrPacket, 0},
        FrameCase{"length_29", std::vector<uint8_t>(31, 29), aErrPacket, 0},
        FrameCase{"one_byte", {0x04}, aErrPacket, 0},
        FrameCase{"largest_batch", batchOf(aSERVER_MAX_FRAME), aErrNone, 137},
        FrameCase{"over_a_batch", batchOf(aSERVER_MAX_FRAME + 1), aErrSize, 0},
        FrameCase{"most_packets", emptyPackets(aSERVER_MAX_FRAME_PACKETS), aErrNone,
                  aSERVER_MAX_FRAME_PACKETS},
        FrameCase{"too_many_packets", emptyPackets(aSERVER_MAX_FRAME_PACKETS + 1), aErrSize, 0},
        FrameCase{"empty", {}, aErrPacket, 0}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// A null output vector or a null frame returns aErrParam, and the vector is left empty.
TEST(FrameToPacketsArguments, NullArgumentsAreRefused) {
  std::vector<aPacket> packets;
  const uint8_t frame[] = {4, 0};
  EXPECT_EQ(aServer_FrameToPackets(frame, sizeof frame, nullptr), aErrParam);
  EXPECT_EQ(aServer_FrameToPackets(nullptr, 2, &packets), aErrParam);
  EXPECT_TRUE(packets.empty());
}

// Which requests the broker waits on: one answer per request that gets a reply, so that a
// continued bytes chunk never takes a place in the line of waiting clients.
TEST(RequestGetsReply, RouteCommandsAndContinuedFullChunksGetNone) {
  // `reply` is whether aServer_RequestGetsReply counts the request as one the broker must wait on.
  struct Case {
    uint8_t address;
    std::vector<uint8_t> data;
    bool reply;
  };
  // Same 28-byte payload as fullLast, differing only in the last byte. Ending in 0x81 it gets no
  // reply, and ending in 0x02 it does.
  std::vector<uint8_t> fullMore(28, 0);
  fullMore[0] = 40;
  fullMore[27] = 0x81;
  std::vector<uint8_t> fullLast = fullMore;
  fullLast[27] = 0x02;
  std::vector<uint8_t> shortMore = {40, 0x81, 0x20, 1, 2, 0x80}; // not full: the module answers
  std::vector<uint8_t> echoFull(28, 0);
  echoFull[0] = 23; // not a UEI payload: a plain request
  echoFull[27] = 0x80;
  // 0xAF packets with {1} or {0} never get a reply. The 0xAD query with no data does.
  const Case cases[] = {
      {0xAF, {1}, false},   {0xAF, {0}, false},  {4, fullMore, false}, {4, fullLast, true},
      {4, shortMore, true}, {4, echoFull, true}, {0xAD, {}, true},     {4, {3, 0x48, 0x20}, true},
  };
  for (const Case& c : cases) {
    PacketPtr packet = packetOf(c.address, c.data);
    EXPECT_EQ(aServer_RequestGetsReply(packet.get()), c.reply)
        << "address " << int(c.address) << " length " << c.data.size();
  }
  // A null packet counts as needing no reply.
  EXPECT_FALSE(aServer_RequestGetsReply(nullptr));
}

// A request with no data, such as the 0xAD query, is matched by any answer whose data is empty.
// The request to 4 matches only an answer from the same address whose first byte equals its own.
// The bare request to 4 matches any answer from 4.
TEST(IsReplyTo, MatchesAddressAndCommand) {
  PacketPtr query = packetOf(0xAD, {});
  PacketPtr get = packetOf(4, {3, 0x48, 0x20});
  PacketPtr bare = packetOf(4, {});
  EXPECT_TRUE(aServer_IsReplyTo(query.get(), packetOf(4, {}).get()));
  EXPECT_FALSE(aServer_IsReplyTo(query.get(), packetOf(4, {3}).get()));
  EXPECT_TRUE(aServer_IsReplyTo(get.get(), packetOf(4, {3, 0x08, 0, 0x13}).get()));
  EXPECT_FALSE(aServer_IsReplyTo(get.get(), packetOf(6, {3, 0x08, 0, 0x13}).get()));
  EXPECT_FALSE(aServer_IsReplyTo(get.get(), packetOf(4, {31, 1, 2}).get())); // a late answer
  EXPECT_FALSE(aServer_IsReplyTo(get.get(), packetOf(4, {}).get()));
  EXPECT_TRUE(aServer_IsReplyTo(bare.get(), packetOf(4, {7}).get()));
}

// Only the 7-byte payload with 0x81 as its second byte counts as a stream enable. A shorter
// payload, a different second byte or null does not.
TEST(IsStreamEnable, LengthCommandAndOption) {
  EXPECT_TRUE(aServer_IsStreamEnable(packetOf(4, {93, 0x81, 0x20, 0, 0, 0, 1}).get()));
  EXPECT_FALSE(aServer_IsStreamEnable(packetOf(4, {93, 0x81, 0x20, 0, 1}).get()));
  EXPECT_FALSE(aServer_IsStreamEnable(packetOf(4, {93, 0x41, 0x20, 0, 0, 0, 1}).get()));
  EXPECT_FALSE(aServer_IsStreamEnable(nullptr));
}

} // namespace
