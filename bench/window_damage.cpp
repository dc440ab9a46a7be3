// Damage reports of one window, read through the X DAMAGE extension.
#include "window_damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace parlowick::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Depth-first: the window manager may have put the client window inside a frame.
Window find_titled(Display* display, Window window, const std::string& title) {
  // A window is tested before its children, so the outermost match wins. XFetchName hands over a
  // string that must be freed, which is why the comparison is kept in match before XFree.
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return window;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // A return of 0 is X's None and means no match in this subtree. The caller's loop then goes on
  // to the next sibling and stops at the first non-zero result.
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_titled(display, children[i], title);
  if (children) XFree(children);
  return found;
}

using DisplayHandle = std::unique_ptr<Display, int (*)(Display*)>;

DisplayHandle open_display(const std::string& name) {
  // The handle closes the connection on every way out of the calling function, exceptions
  // included. A null display is never passed to XCloseDisplay, because unique_ptr skips its
  // deleter for null.
  DisplayHandle display(XOpenDisplay(name.c_str()), XCloseDisplay);
  if (!display) throw std::runtime_error("cannot open X display " + name);
  return display;
}

}  // namespace

bool wait_for_window(const std::string& display_name, const std::string& title, std::chrono::milliseconds timeout) {
  const DisplayHandle display = open_display(display_name);
  const auto end = Clock::now() + timeout;
  // The search runs before the clock is checked, so even a timeout of 0 looks once. The poll
  // without descriptors is just a 50 ms sleep between searches.
  do {
    if (find_titled(display.get(), DefaultRootWindow(display.get()), title)) return true;
    ::poll(nullptr, 0, 50);
  } while (Clock::now() < end);
  return false;
}

void activate_window(const std::string& display_name, const std::string& title) {
  const DisplayHandle display = open_display(display_name);
  Display* d = display.get();
  const Window window = find_titled(d, DefaultRootWindow(d), title);
  if (!window) throw std::runtime_error("no window titled " + title);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager or task list
  event.xclient.data.l[1] = CurrentTime;
  // The request goes to the root window with the substructure masks, since that is where a window
  // manager listens; the target is named only inside the event.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(d, False);
}

DamageFigures watch_window_damage(const std::string& display_name, const std::string& title, double seconds) {
  const DisplayHandle display = open_display(display_name);
  Display* d = display.get();
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error))
    throw std::runtime_error("the X server has no DAMAGE extension");
  const Window window = find_titled(d, DefaultRootWindow(d), title);
  if (!window) throw std::runtime_error("no window titled " + title);

  // NonEmpty: one report when the window's damage stops being empty; subtracting it
  // empties it again, so each report is one change of the window's content.
  const Damage damage = XDamageCreate(d, window, XDamageReportNonEmpty);
  const XserverRegion parts = XFixesCreateRegion(d, nullptr, 0);
  // With NonEmpty a report comes only when the damage goes from empty to non-empty, so it has to
  // be emptied here before the loop waits for reports.
  XDamageSubtract(d, damage, None, None);
  XSync(d, False);

  long frames = 0;
  double pixels = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    // Events may already sit in Xlib's own queue, where poll on the socket can't see them, so
    // XPending is asked first. The wait is bounded by the time left.
    if (!XPending(d)) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      ::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != damage_event + XDamageNotify) continue;
    // Moves all the gathered damage into parts and re-arms the report. Without this the next
    // change would raise no event.
    XDamageSubtract(d, damage, None, parts);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, parts, &count);
    for (int i = 0; i < count; ++i) pixels += static_cast<double>(rects[i].width) * rects[i].height;
    if (rects) XFree(rects);
    ++frames;
  }
  XFixesDestroyRegion(d, parts);
  XDamageDestroy(d, damage);
  // 120 reports over 2 seconds covering 240000 pixels in total give 60 frames per second and 2000
  // pixels per frame. With no reports the pixel figure is 0 instead of a division by zero.
  return {frames / seconds, frames ? pixels / frames : 0};
}

}  // namespace parlowick::bench
