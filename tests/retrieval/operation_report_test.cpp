// The report of an operation on its own: the events it tells, the result an early return
// leaves, and the detail of operations that run inside another one.

#include "updater/OperationReport.h"

#include "tests/app/RecordingDisplay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Level = UpdaterDisplayInterface::Level;

TEST(OperationReport, EndsOnceWithTheStageReachedAndTheFirstErrorShown) {
  const struct {
    const char* name;
    bool end;               // End() called, else the report is left (an early return)
    UpdaterResultCode code; // with end
    const char* detail;     // given to End()
    UpdaterResultCode result;
    UpdaterStage stage;
    const char* told; // the result's detail
  } cases[] = {
      {"ok", true, UpdaterResultCode::Ok, "", UpdaterResultCode::Ok, UpdaterStage::Done, ""},
      {"failed", true, UpdaterResultCode::Failed, "", UpdaterResultCode::Failed,
       UpdaterStage::LoaderTransfer, "first"},
      {"interrupted with advice", true, UpdaterResultCode::Interrupted, "left in its loader",
       UpdaterResultCode::Interrupted, UpdaterStage::LoaderTransfer, "left in its loader"},
      {"early return", false, UpdaterResultCode::Ok, "", UpdaterResultCode::Failed,
       UpdaterStage::LoaderTransfer, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDisplay display;
    {
      OperationReport report(display, UpdaterOperation::Update, 0x40F5849A);
      report.Stage(UpdaterStage::LoaderTransfer);
      report.Step(1, 2, 100, 600);
      display.message(Level::LEVEL_INFO, "not an error");
      display.message(Level::LEVEL_ERROR, "first");
      display.message(Level::LEVEL_ERROR, "second");
      if (c.end) {
        report.End(c.code, c.detail);
        report.End(UpdaterResultCode::Failed, "ignored"); // only the first counts
        report.Stage(UpdaterStage::Reboot);               // nothing after the end
      }
    }
    ASSERT_EQ(display.events.size(), 4u);
    EXPECT_EQ(display.events[0].kind, UpdaterEvent::Kind::Progress);
    EXPECT_EQ(display.events[0].progress.stage, UpdaterStage::Starting);
    EXPECT_EQ(display.events[1].progress.stage, UpdaterStage::LoaderTransfer);
    EXPECT_EQ(display.events[2].progress.block, 1u);
    EXPECT_EQ(display.events[2].progress.bytes, 100u);
    const UpdaterEvent& end = display.events[3];
    EXPECT_EQ(end.kind, UpdaterEvent::Kind::Result);
    EXPECT_EQ(end.result.code, c.result);
    EXPECT_EQ(end.result.stage, c.stage);
    EXPECT_EQ(end.result.detail, c.told);
    EXPECT_EQ(end.result.serial, 0x40F5849Au);
    EXPECT_EQ(display.first_error_keeper(), nullptr); // the display's keeper is given back
  }
}

// An operation inside another (an update listing a router's modules, a recovery downloading
// its image): the inner one's first error is the outer one's too, unless the outer one had
// shown one before.
TEST(OperationReport, AnInnerOperationsFirstErrorIsTheOuterOnesWhenItHadNone) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "outer error first" : "inner error first");
    RecordingDisplay display;
    OperationReport outer(display, UpdaterOperation::Recovery, 0);
    if (earlier) display.message(Level::LEVEL_ERROR, "outer");
    {
      OperationReport inner(display, UpdaterOperation::Download, 0x40F5849A);
      display.message(Level::LEVEL_ERROR, "inner");
    }
    display.message(Level::LEVEL_ERROR, "after");
    const UpdaterResult& ended = outer.End(UpdaterResultCode::Failed);
    EXPECT_EQ(ended.detail, earlier ? "outer" : "inner");
    // The inner one told its own result, with its own first error.
    bool inner_told = false;
    for (const UpdaterEvent& event : display.events)
      if (event.kind == UpdaterEvent::Kind::Result &&
          event.result.operation == UpdaterOperation::Download) {
        inner_told = true;
        EXPECT_EQ(event.result.detail, "inner");
      }
    EXPECT_TRUE(inner_told);
  }
}

} // namespace
