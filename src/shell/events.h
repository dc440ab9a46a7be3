#pragma once

// Core-to-page events: one installable sink (the windows, or a test's recorder), fed from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace parlowick::shell {

// Delivers one event (name, payload as JSON text) to every listening page.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// The window installs the real delivery; tests install a recorder.
void set_event_sink(EventSink sink);

// Test build only: every event is also handed to `tap`, on the emitting thread.
void set_event_tap(EventSink tap);

// Emits an event to every window from any thread. Best effort: never throws.
void emit_event(std::string_view name, const Json& payload);

}  // namespace parlowick::shell
