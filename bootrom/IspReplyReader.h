#pragma once
// The LPC boot ROM's replies, read from the bytes they arrive in. The reader does no I/O and
// keeps no time: the client reads its serial line, feeds what came, and gives up on its own
// clock; the reader says when the reply is complete or when the line has sent more than any
// reply holds. Fed in pieces of any size, it takes only the bytes that belong to the reply
// and leaves the rest to the caller, so a following reply starts where this one ended.
//
// It reads three kinds of reply:
// - the echo of what was sent: the expected characters in order; any other character is
//   dropped;
// - a line: characters up to and with the carriage return and line feed, with line feeds
//   before it passed over (what is left of the previous line's end);
// - a reply compared with a text the ROM is expected to send: the line, or as many
//   characters as the text has, with line ends and zero bytes before it passed over (the
//   noise of a chip that was just reset).
// Every wait is bounded in bytes: at most `STRAY_LIMIT` characters passed over, and a line
// no longer than the room it was given.

#include <cstddef>
#include <string>
#include <vector>

class IspReplyReader {
public:
  // Characters a reply tolerates that are not part of it (stray line feeds, noise) before the
  // reader takes the line for one that never stops talking.
  static constexpr size_t STRAY_LIMIT = 64;

  enum class Status {
    Reading,  // the reply is not complete yet
    Complete, // the echo matched, the line ended, or the expected reply's length arrived
    Full,     // a line filled its room without a line end
    Stray,    // more than STRAY_LIMIT characters were passed over
  };

  // What the reader did with one byte it took, for the traces a client keeps.
  struct Event {
    enum class Kind {
      Matched, // an echo character in its place
      Other,   // a character in place of the echoed one, dropped
      Skipped, // a line end or zero byte before a line, passed over
      Stored,  // a character of the line
    };
    Kind kind;
    char byte;
    // The character expected at this place (echo and expected reply; 0 otherwise).
    char expected;
    // Where the character went: its place in the echo or the line.
    size_t position;
    // The byte is not the one the reply expected at its place (Other, or a Stored byte
    // of an expected reply that differs from it).
    bool differs;
    // The reader gave up on this byte: it was one stray character too many.
    bool gave_up;
  };

  // Starts reading the echo of the first `n` characters of `expected`.
  void echo(const char* expected, size_t n);
  // Starts reading a line of at most `room` characters (its line end included).
  void line(size_t room);
  // Starts reading a reply to compare with the first `n` characters of `expected`: complete
  // at its line end or after `n` characters, at most `room`. Without `expected`, a line of at
  // most `room` characters that ends at its line end or when the room is used up.
  void reply(size_t room, const char* expected, size_t n);

  // Takes bytes from `data` (n of them) until the reply is complete or the reader gives up;
  // returns how many it took. Appends an event for every byte taken when `events` is given.
  size_t feed(const char* data, size_t n, std::vector<Event>* events = nullptr);

  Status status() const { return state; }
  bool finished() const { return state != Status::Reading; }
  // The characters of the line or reply so far (without the ones passed over).
  const std::string& text() const { return stored; }
  // Echo characters matched so far.
  size_t matched() const { return echoed; }
  // Characters passed over or dropped so far.
  size_t stray() const { return strays; }
  // The line or reply ended with its carriage return and line feed.
  bool line_ended() const { return ended; }

private:
  enum class Kind { Echo, Line, Reply };
  void start(Kind kind, size_t room, const char* expected, size_t n);
  // The status after a byte: complete, full, or still reading.
  void settle();

  Kind kind = Kind::Line;
  Status state = Status::Reading;
  std::string expect; // echo or expected reply
  size_t limit = 0;   // characters of the line or reply
  std::string stored;
  size_t echoed = 0;
  size_t strays = 0;
  bool cr = false;
  bool ended = false;
};
