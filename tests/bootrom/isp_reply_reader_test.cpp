// The LPC boot ROM's reply reader, fed from tables: what each kind of reply takes from the
// line, what it leaves for the next one, and where it gives up, whether the bytes come all at
// once or one by one.
#include "bootrom/IspReplyReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Status = IspReplyReader::Status;
using Kind = IspReplyReader::Event::Kind;

enum class Reading { Echo, Line, Reply, ReplyAnyText };

struct Case {
  const char* name;
  Reading reading;
  size_t room;          // line and reply
  std::string expected; // echo and reply
  std::string input;
  Status status;
  std::string text; // line and reply
  size_t matched;   // echo
  size_t stray;
  size_t taken;
  bool line_ended;
};

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

const std::string kSync = "Synchronized\r\n";
const size_t kLimit = IspReplyReader::STRAY_LIMIT;

const Case kCases[] = {
    // The echo takes its own characters and leaves the return code that follows.
    {"echo", Reading::Echo, 0, "R 0 4\r", "R 0 4\r\n0\r\n", Status::Complete, "", 6, 0, 6, false},
    {"echo among noise", Reading::Echo, 0, "A 0", std::string("\0A x\n 0", 7), Status::Complete, "",
     3, 4, 7, false},
    {"echo of nothing takes nothing", Reading::Echo, 0, "", "0\r\n", Status::Complete, "", 0, 0, 0,
     false},
    {"echo cut short", Reading::Echo, 0, "OK\r", "OK", Status::Reading, "", 2, 0, 2, false},
    {"echo after as much noise as allowed", Reading::Echo, 0, "OK", repeat('x', kLimit) + "OK!",
     Status::Complete, "", 2, kLimit, kLimit + 2, false},
    {"echo drowned in noise", Reading::Echo, 0, "OK", repeat('x', kLimit + 1) + "OK", Status::Stray,
     "", 0, kLimit + 1, kLimit + 1, false},

    // A line ends at carriage return and line feed; line feeds before it are the previous
    // line's end.
    {"line", Reading::Line, 100, "", "0\r\nOK\r\n", Status::Complete, "0\r\n", 0, 0, 3, true},
    {"line after stray line feeds", Reading::Line, 100, "", "\n\n0\r\n", Status::Complete, "0\r\n",
     0, 2, 5, true},
    {"line with a lone carriage return and line feed inside", Reading::Line, 100, "",
     "a\rb\nc\r\r\n", Status::Complete, "a\rb\nc\r\r\n", 0, 0, 8, true},
    {"line without its end yet", Reading::Line, 100, "", "\n12", Status::Reading, "12", 0, 1, 3,
     false},
    {"line filling its room", Reading::Line, 3, "", "1234\r\n", Status::Full, "123", 0, 0, 3,
     false},
    {"line whose end just fits", Reading::Line, 3, "", "1\r\n", Status::Complete, "1\r\n", 0, 0, 3,
     true},
    {"line without room", Reading::Line, 0, "", "0\r\n", Status::Full, "", 0, 0, 0, false},
    {"line after as many line feeds as allowed", Reading::Line, 100, "",
     repeat('\n', kLimit) + "0\r\n", Status::Complete, "0\r\n", 0, kLimit, kLimit + 3, true},
    {"line feeds that never stop", Reading::Line, 100, "", repeat('\n', kLimit + 1) + "0\r\n",
     Status::Stray, "", 0, kLimit + 1, kLimit + 1, false},
    {"a line keeps a leading carriage return", Reading::Line, 100, "", "\r0\r\n", Status::Complete,
     "\r0\r\n", 0, 0, 4, true},

    // A reply compared with the text expected passes over the noise of a reset chip before it.
    {"reply", Reading::Reply, 127, kSync, std::string("\r\n\0", 3) + kSync + "OK\r\n",
     Status::Complete, kSync, 0, 3, 17, true},
    {"reply that differs is kept", Reading::Reply, 127, "OK\r\n", "?\r\n0\r\n", Status::Complete,
     "?\r\n", 0, 0, 3, true},
    {"reply complete at the expected length without a line end", Reading::Reply, 127, kSync,
     "Synchronised, no line end", Status::Complete, "Synchronised, ", 0, 0, 14, false},
    {"reply limited by its room", Reading::Reply, 2, "OK\r\n", "OK\r\n", Status::Complete, "OK", 0,
     0, 2, false},
    {"zero bytes among the first three places", Reading::ReplyAnyText, 127, "",
     std::string("a\0\0b\0c\0\r\n", 9), Status::Complete, std::string("abc\0\r\n", 6), 0, 3, 9,
     true},
    {"reply expecting nothing takes nothing", Reading::Reply, 127, "", "0\r\n", Status::Complete,
     "", 0, 0, 0, false},
    {"reply of any text ends with its room", Reading::ReplyAnyText, 5, "", "abcdefg",
     Status::Complete, "abcde", 0, 0, 5, false},
    {"reply drowned in line ends", Reading::Reply, 127, "OK\r\n", repeat('\r', kLimit + 1) + "OK",
     Status::Stray, "", 0, kLimit + 1, kLimit + 1, false},
};

void start(IspReplyReader& reader, const Case& c) {
  switch (c.reading) {
  case Reading::Echo:
    reader.echo(c.expected.data(), c.expected.size());
    break;
  case Reading::Line:
    reader.line(c.room);
    break;
  case Reading::Reply:
    reader.reply(c.room, c.expected.data(), c.expected.size());
    break;
  case Reading::ReplyAnyText:
    reader.reply(c.room, nullptr, 0);
    break;
  }
}

void check(const IspReplyReader& reader, size_t taken, const Case& c, const char* how) {
  SCOPED_TRACE(std::string(c.name) + ", " + how);
  EXPECT_EQ(reader.status(), c.status);
  EXPECT_EQ(reader.text(), c.text);
  EXPECT_EQ(reader.matched(), c.matched);
  EXPECT_EQ(reader.stray(), c.stray);
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(reader.line_ended(), c.line_ended);
}

TEST(IspReplyReader, TakesItsReplyAndLeavesTheRestWhetherFedAtOnceOrByteByByte) {
  for (const Case& c : kCases) {
    IspReplyReader whole;
    start(whole, c);
    check(whole, whole.feed(c.input.data(), c.input.size()), c, "at once");

    IspReplyReader bytes;
    start(bytes, c);
    size_t taken = 0;
    for (char b : c.input)
      taken += bytes.feed(&b, 1);
    check(bytes, taken, c, "byte by byte");

    // A reply that ended takes nothing more.
    if (whole.finished()) {
      EXPECT_EQ(whole.feed("0\r\n", 3), 0u) << c.name;
    }
  }
}

TEST(IspReplyReader, EventsTellWhatBecameOfEachByte) {
  IspReplyReader reader;
  std::vector<IspReplyReader::Event> events;
  reader.echo("OK", 2);
  reader.feed("OxK", 3, &events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::Matched);
  EXPECT_EQ(events[1].kind, Kind::Other);
  EXPECT_TRUE(events[1].differs);
  EXPECT_EQ(events[1].byte, 'x');
  EXPECT_EQ(events[1].expected, 'K');
  EXPECT_EQ(events[1].position, 1u);
  EXPECT_EQ(events[2].kind, Kind::Matched);

  // The byte that was one stray too many says so; none before it does.
  events.clear();
  reader.echo("OK", 2);
  const std::string noise = repeat('x', kLimit + 1);
  reader.feed(noise.data(), noise.size(), &events);
  ASSERT_EQ(events.size(), kLimit + 1);
  EXPECT_FALSE(events[kLimit - 1].gave_up);
  EXPECT_TRUE(events.back().gave_up);

  // A reply marks the stored bytes that differ from the expected text and the ones passed
  // over.
  events.clear();
  reader.reply(127, "OK\r\n", 4);
  reader.feed("\nOX\r\n", 5, &events);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::Skipped);
  EXPECT_EQ(events[1].kind, Kind::Stored);
  EXPECT_FALSE(events[1].differs);
  EXPECT_TRUE(events[2].differs);
  EXPECT_EQ(events[2].position, 1u);
  EXPECT_EQ(events[2].expected, 'K');
  EXPECT_FALSE(events[3].differs);
  EXPECT_EQ(reader.text(), "OX\r\n");
}

TEST(IspReplyReader, EachReplyStartsAfresh) {
  IspReplyReader reader;
  reader.line(3);
  reader.feed("\n12345", 6);
  EXPECT_EQ(reader.status(), Status::Full);
  reader.line(100);
  EXPECT_EQ(reader.status(), Status::Reading);
  EXPECT_EQ(reader.stray(), 0u);
  EXPECT_EQ(reader.feed("45\r\n", 4), 4u);
  EXPECT_EQ(reader.text(), "45\r\n");
  // A carriage return at the end of one line does not end the next at its first line feed:
  // that line feed is passed over.
  reader.line(100);
  reader.feed("9\r", 2);
  reader.line(100);
  reader.feed("\n7\r\n", 4);
  EXPECT_EQ(reader.text(), "7\r\n");
  EXPECT_EQ(reader.stray(), 1u);
}

} // namespace
