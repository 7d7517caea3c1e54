// The JSON writer: separators between members and elements, and texts that come out as valid
// JSON string literals whatever bytes they hold.

#include "app/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonWriter, NestsWithCommasInTheRightPlaces) {
  JsonWriter json;
  json.begin_object().key("a").number(0).key("list").begin_array();
  json.begin_object().key("x").value("1").end_object();
  json.begin_object().end_object();
  json.begin_array().end_array();
  json.number(4294967295u).boolean(true).boolean(false).null().value(nullptr);
  json.end_array().key("last").value(std::string()).end_object();
  EXPECT_EQ(json.text(),
            R"({"a":0,"list":[{"x":"1"},{},[],4294967295,true,false,null,null],"last":""})");
}

TEST(JsonWriter, QuotesAnyBytesAsValidUtf8) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain 2.10.5", R"("plain 2.10.5")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul \0 x01 \x01 x1f \x1f del \x7f", 23),
       R"("nul \u0000 x01 \u0001 x1f \u001f del \u007f")"},
      // Well-formed UTF-8 passes: two, three and four bytes.
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte of what is not well-formed becomes U+FFFD.
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"\x80x", "\"\xEF\xBF\xBDx\""},                               // stray continuation
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong NUL
      {"\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // overlong three bytes
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // > U+10FFFF
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},   // cut short at the end
      {"\xE2\x82x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""}, // cut short before ASCII
  };
  for (const auto& c : cases)
    EXPECT_EQ(JsonWriter::quote(c.in), c.out) << c.in;
}
