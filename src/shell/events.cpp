#include "shell/events.h"

#include <memory>
#include <mutex>

namespace parlowick::shell {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const EventSink> current_sink;

}  // namespace

void set_event_sink(EventSink sink) {
  auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

void emit_event(std::string_view name, const Json& payload) {
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (!sink) return;
  try {
    // Invalid UTF-8 in a payload is replaced rather than dropping the event.
    (*sink)(std::string(name), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
  }
}

}  // namespace parlowick::shell
