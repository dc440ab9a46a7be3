// Core-to-page events: one installable sink (the windows, or a test's recorder), fed from any thread.

#include "shell/events.h"

#include <memory>
#include <mutex>

namespace parlowick::shell {
namespace {

// Never destroyed: a thread that outlives the quit may still emit while the process exits.
struct Sinks {
  std::mutex mutex;
  std::shared_ptr<const EventSink> sink;
  std::shared_ptr<const EventSink> tap;
};
Sinks& sinks = *new Sinks;

std::shared_ptr<const EventSink> shared(EventSink f) { return f ? std::make_shared<const EventSink>(std::move(f)) : nullptr; }

}  // namespace

void set_event_sink(EventSink sink) {
  auto next = shared(std::move(sink));
  std::lock_guard lock(sinks.mutex);
  sinks.sink = std::move(next);
}

void set_event_tap(EventSink tap) {
  auto next = shared(std::move(tap));
  std::lock_guard lock(sinks.mutex);
  sinks.tap = std::move(next);
}

void emit_event(std::string_view name, const Json& payload) {
  std::shared_ptr<const EventSink> sink, tap;
  {
    std::lock_guard lock(sinks.mutex);
    sink = sinks.sink;
    tap = sinks.tap;
  }
  if (!sink && !tap) return;
  try {
    // Invalid UTF-8 in a payload is replaced rather than dropping the event.
    const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (sink) (*sink)(std::string(name), text);
    if (tap) (*tap)(std::string(name), text);
  } catch (...) {
  }
}

}  // namespace parlowick::shell
