#include "link/aLinkTypeName.h"
#include "link/aServer_ZeroMQ.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The keys documents carry and the names messages show stay apart: a document says "TCPIP",
// a message "TCP/IP"; a transport without a key is "Unknown" in a document, and one without
// a name has none (the caller says "its link" or leaves the field empty).
TEST(LinkTypeName, EveryTransportHasItsKeyAndName) {
  struct Case {
    linkType type;
    const char* key;
    const char* name; // null: none
  };
  const Case cases[] = {
      {LINKTYPE_NONE, "Unknown", nullptr},        {LINKTYPE_USB, "USB", "USB"},
      {LINKTYPE_TCPIP, "TCPIP", "TCP/IP"},        {LINKTYPE_SERIAL, "Unknown", "serial"},
      {aLINKTYPE_SERVED_USB, "Unknown", nullptr}, {0xFFFFFFFFu, "Unknown", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(aLinkType_Key(c.type), c.key);
    if (c.name == nullptr)
      EXPECT_EQ(aLinkType_Name(c.type), nullptr);
    else
      EXPECT_STREQ(aLinkType_Name(c.type), c.name);
  }
}

} // namespace
