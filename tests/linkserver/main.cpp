// The link server tests run in a network namespace of their own, made before any thread
// starts: the servers' local discovery (multicast on the loopback) and their ports never
// touch the machine's own interfaces, and tests running at the same time do not see them.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool gPrivateNetwork = false;

namespace {

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  gPrivateNetwork = unshare(CLONE_NEWNET) == 0 && loopbackUp();
  if (!gPrivateNetwork)
    std::fprintf(stderr, "linkserver tests: no private network namespace; tests are skipped\n");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
