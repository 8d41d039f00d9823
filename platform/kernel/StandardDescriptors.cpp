// Descriptors 0 to 2 are never left closed: a process started with one of them
// closed would hand its number to the next open (a display connection, the
// output file), and text meant for standard error would go there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "winlayer/kernel_control.h"

namespace {

bool g_closedAtLoad[3] = {false, false, false};

// Runs as the layer loads, before the host's code or the module opens anything.
__attribute__((constructor)) void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
    g_closedAtLoad[fd] = true;
  }
}

}  // namespace

namespace winlayer::control {

bool StandardDescriptorWasClosed(int fd) { return fd >= 0 && fd <= 2 && g_closedAtLoad[fd]; }

}  // namespace winlayer::control
