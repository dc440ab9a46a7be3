/*
 * Starts an X server and blocks until clients can use it. The constructor first polls a file for
 * the display number, then tries the matching Unix socket until it accepts, so display() is usable
 * once construction succeeds.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace parlowick::test {
using namespace std::chrono_literals;

Xvfb::Xvfb(const std::string& screen) {
  // Xvfb writes the display number it picked to its descriptor 3 (-displayfd).
  const auto number_file = dir_.path / "display";
  int fd = ::open(number_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + number_file.string());
  try {
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                    std::map<std::string, std::string>{}, dir_.path / "xvfb.log", fd);
  } catch (...) {
    ::close(fd);
    // The parent's descriptor is closed on this path too, before the error goes on to the caller.
    throw;
  }
  ::close(fd);
  std::string number;
  bool ready = wait_until(
      [&] {
        std::ifstream in(number_file);
        // The file exists but is empty until Xvfb writes, so getline fails and the poll goes on.
        return static_cast<bool>(std::getline(in, number)) && !number.empty();
      },
      10s);
  if (!ready) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  // The number can come before the server takes connections; wait until it does.
  const std::string socket_path = "/tmp/.X11-unix/X" + number;
  bool accepting = wait_until(
      [&] {
        // Every try uses a new socket and closes it; only the fact that connect succeeded matters.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      10s);
  if (!accepting) throw std::runtime_error("Xvfb does not accept connections on " + display_);
}

}  // namespace parlowick::test
