#pragma once
// What the updater's operations report besides their messages: typed progress events while
// they run and one result when they end. Messages are for people; everything a program
// learns about an operation (the fleet's board, the --json documents, the update history)
// it learns from these. Plain records, no behaviour.

#include <cstdint>
#include <string>

// The operation an event belongs to.
enum class UpdaterOperation {
  Discovery,   // listing the modules and reading what they run (-D, and the fleet's search)
  Download,    // a build fetched from the update server into the store (-G)
  Update,      // new firmware into a running module (-U)
  Recovery,    // new firmware through the chip's boot ROM (-U -t RECOVER)
  Fingerprint, // the chip's identifier read from its boot ROM (-N)
  FleetMember, // one module of a fleet update (-U --all): its whole way, read-back included
};

// Where an operation stands. An operation passes through the stages that apply to it, in
// this order; a result names the stage it ended in.
enum class UpdaterStage {
  Starting,         // begun: nothing asked of the module or the server yet
  Retrieving,       // asking the update server, or downloading a build
  Connecting,       // reaching the module (or the boot ROM) and checking it is the one meant
  LoaderTransfer,   // the update loader (or recovery loader) sent to the module
  LoaderRestart,    // the module restarts into its loader and is found again
  FirmwareTransfer, // the firmware blocks sent and written
  Reboot,           // the module told to restart into its new firmware
  ReadBack,         // waiting for it to come back and reading what it runs now
  Done,             // ended (the result says how)
};

// How an operation ended.
enum class UpdaterResultCode {
  Ok,          // did what it was asked
  Failed,      // could not; the detail says why
  Refused,     // checks before anything was written said no (wrong module, unsigned file...)
  Interrupted, // stopped on request at a safe point
  Already,     // the module runs the build already and was left alone
  Skipped,     // not attempted (a fleet member that does not take this update)
  Planned,     // a dry run would update it; nothing was written
};

// One progress step. `block`/`blocks` count the blocks of the current transfer (0 when the
// stage has none), `bytes`/`total` the bytes of the current block.
struct UpdaterProgress {
  UpdaterOperation operation = UpdaterOperation::Update;
  UpdaterStage stage = UpdaterStage::Starting;
  uint32_t serial = 0; // the module; 0 when not known (yet)
  std::string place;   // where it is reached ("USB 1-2.4", "10.0.0.2:9000", a serial port)
  unsigned block = 0;  // counted from 1
  unsigned blocks = 0;
  uint64_t bytes = 0;
  uint64_t total = 0;
};

// The end of one operation. Versions are "X.Y.Z" texts, empty when not known; builds 0 when
// not known.
struct UpdaterResult {
  UpdaterOperation operation = UpdaterOperation::Update;
  UpdaterResultCode code = UpdaterResultCode::Failed;
  UpdaterStage stage = UpdaterStage::Starting; // the stage it ended in
  uint32_t serial = 0;
  // For a person: the first error shown during the operation, or what a stop left behind.
  std::string detail;
  std::string version_before;
  std::string version_after;
  uint32_t build_before = 0;
  uint32_t build_after = 0;
};

// What UpdaterDisplayInterface::event() delivers: a progress step, or the result that ends an
// operation (`progress` then holds the operation, the module and the stage it ended in).
struct UpdaterEvent {
  enum class Kind { Progress, Result };
  Kind kind = Kind::Progress;
  UpdaterProgress progress;
  UpdaterResult result; // with Kind::Result
};

// Lower-case names, as --json documents and logs write them: "update", "firmware_transfer",
// "interrupted", ...
inline const char* UpdaterOperationKey(UpdaterOperation operation) {
  switch (operation) {
  case UpdaterOperation::Discovery:
    return "discovery";
  case UpdaterOperation::Download:
    return "download";
  case UpdaterOperation::Update:
    return "update";
  case UpdaterOperation::Recovery:
    return "recover";
  case UpdaterOperation::Fingerprint:
    return "fingerprint";
  case UpdaterOperation::FleetMember:
    return "fleet_member";
  }
  return "";
}

inline const char* UpdaterStageKey(UpdaterStage stage) {
  switch (stage) {
  case UpdaterStage::Starting:
    return "starting";
  case UpdaterStage::Retrieving:
    return "retrieving";
  case UpdaterStage::Connecting:
    return "connecting";
  case UpdaterStage::LoaderTransfer:
    return "loader_transfer";
  case UpdaterStage::LoaderRestart:
    return "loader_restart";
  case UpdaterStage::FirmwareTransfer:
    return "firmware_transfer";
  case UpdaterStage::Reboot:
    return "reboot";
  case UpdaterStage::ReadBack:
    return "read_back";
  case UpdaterStage::Done:
    return "done";
  }
  return "";
}

inline const char* UpdaterResultKey(UpdaterResultCode code) {
  switch (code) {
  case UpdaterResultCode::Ok:
    return "ok";
  case UpdaterResultCode::Failed:
    return "failed";
  case UpdaterResultCode::Refused:
    return "refused";
  case UpdaterResultCode::Interrupted:
    return "interrupted";
  case UpdaterResultCode::Already:
    return "already";
  case UpdaterResultCode::Skipped:
    return "skipped";
  case UpdaterResultCode::Planned:
    return "planned";
  }
  return "";
}
