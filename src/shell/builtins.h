#pragma once

// Built-in window and app operations the page may call, checked against the window's permissions.

#include <string_view>

#include "shell/args.h"
#include "shell/responder.h"
#include "shell/window.h"

namespace parlowick::shell {

// Whether the window's permission set allows a built-in operation.
bool operation_permitted(std::string_view window_label, std::string_view operation);

// Runs a built-in operation for the page of `window`, after the permission check.
void run_operation(AppWindow& window, std::string_view operation, const Args& args, const Responder& responder);

}  // namespace parlowick::shell
