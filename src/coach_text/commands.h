#pragma once

// The coaching commands of the command table (no Asio here: commands.cpp stays light).

#include "shell/args.h"
#include "shell/responder.h"

namespace parlowick::coach_text {

// Starts the capture and the session; replies when the session is live or has failed.
void start_coaching(const shell::Args& args, const shell::Responder& responder);
// Stops the capture and the session; replies with the recording's path or null.
void stop_coaching(const shell::Args& args, const shell::Responder& responder);

}  // namespace parlowick::coach_text
