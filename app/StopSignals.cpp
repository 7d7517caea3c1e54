#include "app/StopSignals.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// The process's one stop token while a StopSignals lives: the handler can be given nothing.
std::atomic<StopToken*> sStopToken{nullptr};

const int sSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction sPrevious[3];

void write_line(const char* text) {
  ssize_t written = write(STDERR_FILENO, text, strlen(text));
  (void)written; // nothing more can be done about a lost line here
}

void on_signal(int signal) {
  StopToken* stop = sStopToken.load();
  if (stop == nullptr) return;
  if (stop->Requested()) {
    if (signal != SIGINT) return; // stopping already
    write_line("Interrupted again: ending at once; an update under way is left where it was\n");
    _exit(StopExitStatus(SIGINT));
  }
  write_line("Interrupted: finishing the block in flight and starting nothing new "
             "(interrupt again to end at once)\n");
  stop->Request(signal);
}

} // namespace

StopSignals::StopSignals(StopToken& stop) {
  sStopToken.store(&stop);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Reads and writes under way go on: the operations look at the token themselves.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 3; ++i)
    sigaction(sSignals[i], &action, &sPrevious[i]);
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < 3; ++i)
    sigaction(sSignals[i], &sPrevious[i], nullptr);
  sStopToken.store(nullptr);
}
