#pragma once

// The channel between a window's page and the core: commands, built-in operations and events.

#include <functional>
#include <string_view>

#include "common/json.h"
#include "shell/responder.h"
#include "shell/window.h"

namespace parlowick::shell {

// Connects a window's page to the core: the injected page API, command and
// operation calls with replies, and event delivery. Calls are honoured only while
// the view shows one of the app's own pages; navigation elsewhere is refused.
void attach_bridge(AppWindow& window);

// Answers a page's command: runs it and replies through the responder, or returns false,
// without replying, when there is no such command.
using CommandHandler = std::function<bool(std::string_view name, Json args, const Responder& responder)>;

// The app's commands, installed once before the first window opens; until then every
// command is unknown.
void set_command_handler(CommandHandler handler);

// Test build only: the windows may also show pages of `origin` ("http://127.0.0.1:41234"),
// so that tests can check what a page of another origin can reach. Calls stay refused there.
void allow_test_origin(std::string origin);

// Delivers an event to every window's page; main thread only.
void deliver_event(const std::string& name, const std::string& payload_json);

}  // namespace parlowick::shell
