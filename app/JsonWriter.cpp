/*
 * Builds JSON text in one growing string. Each begin/end call pushes or pops an entry of `first`,
 * and every call that writes a value goes through separate(), which adds the comma the nesting
 * needs. Text values pass through quote(), which copies the well-formed UTF-8 that utf8_sequence
 * finds and replaces anything else.
 */
#include "app/JsonWriter.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes there
// are not one (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF,
// sequences cut short).
size_t utf8_sequence(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  // Example: E0 80 80 is refused because the E0 lead narrows the second byte to A0–BF, and ED A0
  // 80 (a surrogate) is refused because the ED lead caps it at 9F.
  unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;  // no overlong forms
    if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence that runs past the end of the text returns 0, so a lone C3 as the last byte becomes
  // one U+FFFD.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

} // namespace

std::string JsonWriter::quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = utf8_sequence(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD"; // U+FFFD REPLACEMENT CHARACTER
        // Only the lead byte is replaced and skipped; the bytes after it are examined again on
        // their own.
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    ++i;
  }
  out += '"';
  return out;
}

void JsonWriter::separate() {
  // A value that comes right after key() takes no comma, and neither does a value at top level,
  // where no container is open.
  if (after_key) {
    after_key = false;
    return;
  }
  if (first.empty()) return;
  // Example: begin_object, key "a", number 1, key "b" writes {"a":1,"b": — the comma comes before
  // the second key because the entry is false by then.
  if (!first.back()) out += ',';
  first.back() = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out += '{';
  first.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out += '}';
  if (!first.empty()) first.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out += '[';
  first.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out += ']';
  if (!first.empty()) first.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(const std::string& name) {
  separate();
  out += quote(name);
  out += ':';
  after_key = true;
  return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
  separate();
  out += quote(text);
  return *this;
}

JsonWriter& JsonWriter::value(const char* text) {
  if (text == nullptr) return null();
  return value(std::string(text));
}

JsonWriter& JsonWriter::number(uint64_t value) {
  separate();
  out += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::fixed(double value, int places) {
  separate();
  // NaN fails the value >= 0.0 test, so it writes 0 like a negative number does. Places are
  // clamped to 1..6, so fixed(3.2, 1) gives 3.2.
  if (!(value >= 0.0) || value > 1e15) value = 0.0;
  if (places < 1) places = 1;
  if (places > 6) places = 6;
  char text[64];
  snprintf(text, sizeof text, "%.*f", places, value);
  out += text;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out += "null";
  return *this;
}
