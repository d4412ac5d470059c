/*
 * Moves a thread into a network namespace of its own and can find out beforehand whether that is
 * allowed.
 */
#include "support/net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace msgproxy::test {

bool CanMakeNetworkNamespace() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  // The child makes the attempt, so this process keeps its network. _exit skips the exit handlers
  // and stream buffers copied from the parent.
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnterOwnNetwork(std::string* error) {
  if (unshare(CLONE_NEWNET) != 0) {
    *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  // Made after unshare so that it belongs to the new namespace; it serves as a handle for the
  // interface requests.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback starts down in a new namespace. Reading the flags first keeps the others when IFF_UP
  // is added.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *error = std::string("bringing lo up: ") + std::strerror(errno);
  close(fd);
  return up;
}

}  // namespace msgproxy::test
