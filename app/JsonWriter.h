#pragma once
// A small writer of one JSON document: objects, arrays, texts, unsigned numbers and booleans,
// with commas and escaping taken care of. The caller nests the calls as the document nests;
// the writer does not check that a key comes before each member's value.

#include <cstdint>
#include <string>
#include <vector>

class JsonWriter {
public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the current object.
  JsonWriter& key(const std::string& name);
  JsonWriter& value(const std::string& text);
  JsonWriter& value(const char* text); // null writes null
  JsonWriter& number(uint64_t value);
  // A non-negative number with `places` decimals (1 to 6); anything else not finite or
  // negative writes 0.
  JsonWriter& fixed(double value, int places);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // The document so far.
  const std::string& text() const { return out; }

  // `text` as a JSON string literal, quotes included. Control characters, the quote and the
  // backslash are escaped; bytes that are not well-formed UTF-8 become U+FFFD, so the result
  // is valid UTF-8 whatever the input.
  static std::string quote(const std::string& text);

private:
  // Writes the comma that separates this value from the one before it, if any.
  void separate();

  std::string out;
  // One entry per open object or array: true until its first member or element is written.
  std::vector<bool> first;
  bool after_key = false;
};
