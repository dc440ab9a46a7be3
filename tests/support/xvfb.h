#pragma once

#include <optional>
#include <string>

#include "support/process.h"

namespace parlowick::test {

// A private X display on Xvfb, with a free display number chosen by the server.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24");
  const std::string& display() const { return display_; }

 private:
  TempDir dir_{"parlowick-xvfb"};
  std::optional<Child> server_;
  std::string display_;
};

}  // namespace parlowick::test
