// What a window hands the X server to show: how many times a second its content changes
// (one damage report per presented frame) and how many pixels each change covers.
#pragma once

#include <chrono>
#include <string>

namespace parlowick::bench {

struct DamageFigures {
  double frames_per_second = 0;
  double pixels_per_frame = 0;
};

// Watches the top-level window titled `title` on X display `display` for `seconds`.
// Throws when the display cannot be opened or no such window exists.
DamageFigures watch_window_damage(const std::string& display, const std::string& title, double seconds);

// Whether a top-level window titled `title` appears on X display `display` within `timeout`.
bool wait_for_window(const std::string& display, const std::string& title, std::chrono::milliseconds timeout);

// Asks the window manager to bring the top-level window titled `title` back and focus it, as a
// click on its entry in a task list does (_NET_ACTIVE_WINDOW). Throws as above.
void activate_window(const std::string& display, const std::string& title);

}  // namespace parlowick::bench
