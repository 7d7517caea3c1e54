// CZMQ and libzmq are not built with the thread sanitizer, so it cannot see how they hand
// data from their actor threads to ours (lock-free queues inside libzmq) and would report
// each beacon message as a race between the library's copy into a frame and our read of
// it. Races with an access inside those libraries are left out; races between accesses in
// this project's own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libczmq.so\n"
         "race:libzmq.so\n";
}
