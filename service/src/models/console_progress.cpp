// A download's progress bar, or its lines each 10 %, on the service's console.

#include "models/console_progress.h"

#include <algorithm>
#include <cstdio>

#include "log.h"

namespace parlowick::service::models {
namespace {

// Turns byte counts into console output: each update stores the counts but prints only when the
// percentage, or off a terminal its tens, has changed.
constexpr int BAR_WIDTH = 30;

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

ConsoleProgress::~ConsoleProgress() {
  if (shown_ && console_is_terminal()) write_console_status(text(), true);
}

void ConsoleProgress::update(std::uint64_t done, std::uint64_t total) {
  if (!enabled_ || total == 0) return;
  // The cap keeps the bar's count of dots in text() from going negative.
  done_ = std::min(done, total);
  total_ = total;
  const int percent = static_cast<int>(done_ * 100 / total_);
  if (console_is_terminal()) {
    if (percent == percent_) return;
    percent_ = percent;
    shown_ = true;
    write_console_status(text(), false);
  } else if (percent / 10 != percent_ / 10 || percent_ < 0) {
    // The first call gets here even below 10 %, as -1 / 10 is also 0; later, 47 after 39 prints
    // "40 %".
    percent_ = percent;
    log_line("[models] ", label_, ": ", percent / 10 * 10, " % of ", megabytes(total_));
  }
}

std::string ConsoleProgress::text() const {
  // Rounds down: 45 of 100 MB gives 13 marks and 17 dots.
  const int filled = static_cast<int>(done_ * BAR_WIDTH / std::max<std::uint64_t>(total_, 1));
  return "[models] " + label_ + " [" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] " +
         std::to_string(percent_) + " % of " + megabytes(total_);
}

}  // namespace parlowick::service::models
