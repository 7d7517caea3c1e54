#pragma once
// Updates every module found at once ("-U --all"): discovers the modules on one transport or
// behind one router, decides per module what to install (or why it is skipped), and runs the
// usual update procedure for each module on worker threads, a bounded number at a time.
// Modules behind one router share its link and go one after another.
//
// Threads: the workers never touch the caller's display. Each worker's update reports to a
// display of its own that records into the fleet's board (guarded by one mutex); the
// caller's thread reads the board with Poll() and draws it. A failure of one module ends
// only that module's update.
//
// The board follows the typed events of the modules' operations (app/UpdaterEvents.h): each
// module's stage and percentage come from its progress events, its result from the results
// of its download and update; no message text is read. Poll() hands the events on too, with
// those of each module's way through the fleet (operation FleetMember), which ends with one
// result per module.

#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEvents.h"
#include "link/aThreadAnnotations.h"
#include "updater/DeviceInfo.h"
#include "updater/Interruption.h"
#include "updater/StopToken.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class Updater;

struct FleetRequest {
  linkType transport = LINKTYPE_USB; // direct discovery; behind a router the router's (0: find)
  unsigned int router_serial = 0;    // 0: the modules reached directly
  std::string bird_file;             // empty: the build the usual rules choose per module
  unsigned int build = 0;            // with no file: this build for every module (0: choose)
  bool download = false;             // with no file: the server's current build, downloaded
  bool override = false;
  unsigned int jobs = 0; // at most this many at once; 0: every module found, at most 8
  bool reinstall = false;  // update also the modules that already run the build chosen
  bool dry_run = false;    // choose the builds, write nothing: the plan only
  unsigned int serial = 0; // 0: every module found; else only the module with this number
  // Once a stop is requested no further module is started, and the updates under way stop
  // at their next safe point. None: they all run to their end.
  const StopToken* stop = nullptr;
};

// The most modules updated at once when --jobs is not given.
constexpr unsigned int FLEET_DEFAULT_JOBS = 8;

// Already: the module runs the build it would get and is left alone. Planned: a dry run would
// update it. Interrupted: stopped on request (see FleetModule::interruption).
enum class FleetOutcome { Pending, Updated, Failed, Skipped, Already, Planned, Interrupted };

// One module of the fleet: what discovery found, where its update stands, and its result.
struct FleetModule {
  DeviceInfo device;
  FleetOutcome outcome = FleetOutcome::Pending;
  std::string stage = "waiting"; // what the update does now ("loader", "restart", ...)
  UpdaterStage reached = UpdaterStage::Starting; // the last stage its events told
  double fraction = 0.0;         // of the current stage's transfer
  std::string reason;            // why it failed or was skipped
  std::string version_before;    // "X.Y.Z", empty when not read
  std::string version_after;     // read back once it restarted; empty when not read
  unsigned int build = 0;        // the build installed (or meant to be)
  double seconds = 0.0;          // of its own update, until it was seen running the build
  bool read = false;             // its version and build were read (before the update)
  bool back = false;             // it was seen again after its reboot (or that wait ended)
  Interruption interruption;     // with the outcome Interrupted: what it was left in
  // Its attempts are in the update history: "recorded", "missing" (could not be written),
  // or "none" (no attempt was made).
  std::string history = "none";
};

// A line one module's update showed, for displays that print lines instead of a board.
struct FleetLine {
  size_t module = 0; // index into the fleet's modules
  bool error = false;
  std::string text;
};

class UpdaterFleet {
public:
  // `updater` gives the server, the store and the transfer options, and its display takes
  // the messages of discovery (the caller's thread only).
  UpdaterFleet(Updater& updater, FleetRequest request);
  ~UpdaterFleet();
  UpdaterFleet(const UpdaterFleet&) = delete;
  UpdaterFleet& operator=(const UpdaterFleet&) = delete;

  // Finds the modules and decides for each one whether it is updated. False (after an error
  // message) when the request cannot run at all (a file that cannot be read).
  bool Discover();
  // Starts the updates; returns at once.
  void Start();
  // Waits up to `wait_ms` for news, then copies the modules' state into `modules` and moves
  // the lines shown since the last call into `lines`, and the events told since into
  // `events` (when given; else they are dropped). False once every update has ended (the
  // last state and lines are delivered by that call).
  bool Poll(unsigned int wait_ms, std::vector<FleetModule>& modules, std::vector<FleetLine>& lines,
            std::vector<UpdaterEvent>* events = nullptr);
  // Waits for the updated modules whose workers did not see them again (behind a router)
  // to come back from their restart (bounded) and reads the version each one runs now.
  // Call after Poll() returned false; a Poll() after it delivers the read-back's events and
  // the results of the modules it judged.
  void ReadBack();

  std::vector<FleetModule> Modules() const;
  unsigned int Jobs() const { return jobs_; }
  // True when every module that was attempted was updated.
  bool Succeeded() const;

  // The record the workers and the caller share; public for the workers' displays.
  struct Board {
    mutable Mutex mutex;
    std::condition_variable changed;
    std::vector<FleetModule> modules GUARDED_BY(mutex);
    std::vector<FleetLine> lines GUARDED_BY(mutex);
    std::vector<UpdaterEvent> events GUARDED_BY(mutex); // told since the last Poll()
    size_t running GUARDED_BY(mutex) = 0; // workers not yet ended
  };

private:
  // One worker: takes the next group of modules until none is left.
  void work();
  void update_one(size_t index);
  // Chooses the build module `index` gets, as its update would (the file's, the server's
  // current one with a download, else the stored one), into `build`. False when its update
  // ends there: it already runs that build, the run is a dry run, or no build was found.
  bool choose_build(size_t index, Updater& updater, unsigned& build);
  // Marks module `index` as interrupted before its update started.
  void not_started(size_t index);
  // Waits (bounded) until module `index` runs again after its reboot and reads what it
  // runs; marks it failed when it does not come back with the build it was given.
  void see_again(size_t index, Updater& updater);
  // Checks what module `index` runs after its reboot against what it was given; with the
  // board's mutex held.
  void judge_after(FleetModule& module, const DeviceInfo& now) REQUIRES(board_.mutex);
  // Marks a module that did not come back from its reboot in time as failed (it is not known
  // to run the new firmware); with the board's mutex held.
  void judge_not_back(FleetModule& module) REQUIRES(board_.mutex);
  // Module `module`'s way through the fleet moves to `stage`, or ended as its entry says: the
  // event goes to the board's observers. With the board's mutex held.
  void tell_stage(FleetModule& module, UpdaterStage stage) REQUIRES(board_.mutex);
  void tell_result(FleetModule& module) REQUIRES(board_.mutex);

  Updater& updater_;
  const FleetRequest request_;
  unsigned int jobs_ = 0;
  Board board_;
  // Indices of modules to update, in groups that go one after another (set before Start).
  std::vector<std::vector<size_t>> groups_;
  size_t next_group_ GUARDED_BY(board_.mutex) = 0;
  std::vector<std::thread> workers_;
};

// "updated", "failed", "skipped", "already", "update" (planned), "interrupted" or "pending".
const char* FleetOutcomeText(FleetOutcome outcome);

// Moves module `module`'s place on the board (its stage text, its percentage and the stage
// reached) on by one progress event of its operations; events that do not move it are left.
void FleetFollow(FleetModule& module, const UpdaterProgress& progress);

// Judges a module seen again after its reboot (`now`, read without an error) against what it
// was given: Updated when it runs the build installed, else Failed with the reason in
// `reason`. A build that could not be read back does not confirm the update.
FleetOutcome FleetJudgeReadBack(const FleetModule& module, const DeviceInfo& now,
                                std::string* reason);
