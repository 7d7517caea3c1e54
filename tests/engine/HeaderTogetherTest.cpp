// The link engine's and the UEI layer's headers together in one file, as the object layer
// includes them: every name is defined once.
#include "link/aLink.h"
#include "link/aUEI.h"

#include <gtest/gtest.h>

TEST(LinkHeaders, EngineAndUeiHeadersGoTogether) {
  static_assert(cmdHEARTBEAT == 0, "heartbeats are command 0");
  EXPECT_EQ(0, cmdHEARTBEAT);
}
