#pragma once

// A download's progress on the service's console, tagged "[models]".

#include <cstdint>
#include <string>

namespace parlowick::service::models {

// One updating bar on a terminal, else a line each 10 %.
class ConsoleProgress {
 public:
  ConsoleProgress(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {}
  // Leaves the bar on the screen as a whole line.
  ~ConsoleProgress();
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

  void update(std::uint64_t done, std::uint64_t total);

 private:
  std::string text() const;

  bool enabled_;
  std::string label_;
  std::uint64_t done_ = 0, total_ = 0;
  int percent_ = -1;
  bool shown_ = false;
};

}  // namespace parlowick::service::models
