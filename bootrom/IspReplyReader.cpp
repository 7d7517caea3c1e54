#include "bootrom/IspReplyReader.h"

#include <algorithm>

void IspReplyReader::start(Kind k, size_t room, const char* expected, size_t n) {
  kind = k;
  state = Status::Reading;
  expect = expected ? std::string(expected, n) : std::string();
  limit = room;
  stored.clear();
  echoed = 0;
  strays = 0;
  cr = false;
  ended = false;
}

void IspReplyReader::echo(const char* expected, size_t n) {
  start(Kind::Echo, n, expected, n);
  settle();
}

void IspReplyReader::line(size_t room) {
  start(Kind::Line, room, nullptr, 0);
  settle();
}

void IspReplyReader::reply(size_t room, const char* expected, size_t n) {
  start(Kind::Reply, expected ? std::min(n, room) : room, expected, n);
  settle();
}

void IspReplyReader::settle() {
  if (state != Status::Reading) return;
  if (kind == Kind::Echo) {
    if (echoed >= limit) state = Status::Complete;
    return;
  }
  if (ended)
    state = Status::Complete;
  else if (stored.size() >= limit)
    // An expected reply is whole once its length arrived; a line must end within its room.
    state = kind == Kind::Reply ? Status::Complete : Status::Full;
}

size_t IspReplyReader::feed(const char* data, size_t n, std::vector<Event>* events) {
  size_t taken = 0;
  while (taken < n && state == Status::Reading) {
    const char c = data[taken++];
    Event e{Event::Kind::Stored, c, 0, 0, false, false};
    if (kind == Kind::Echo) {
      e.position = echoed;
      e.expected = expect[echoed];
      if (c == e.expected) {
        e.kind = Event::Kind::Matched;
        ++echoed;
      } else {
        e.kind = Event::Kind::Other;
        e.differs = true;
        ++strays;
      }
    } else {
      const size_t at = stored.size();
      // Before a line: what is left of the previous line's end; before a reply also a
      // carriage return and the zero bytes a chip sends as it comes out of reset.
      const bool skipped = kind == Kind::Line
                               ? at == 0 && c == '\n'
                               : (at == 0 && (c == '\n' || c == '\r')) || (at < 3 && c == 0);
      e.position = at;
      if (skipped) {
        e.kind = Event::Kind::Skipped;
        ++strays;
      } else {
        if (at < expect.size()) {
          e.expected = expect[at];
          e.differs = c != e.expected;
        }
        stored += c;
        if (cr && c == '\n')
          ended = true;
        else
          cr = c == '\r';
      }
    }
    if (strays > STRAY_LIMIT) {
      e.gave_up = true;
      state = Status::Stray;
    }
    settle();
    if (events) events->push_back(e);
  }
  return taken;
}
