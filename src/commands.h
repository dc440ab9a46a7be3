#pragma once

// The command table the page calls into: sync and async handlers, dispatch, the small commands.

#include <chrono>
#include <span>
#include <string_view>

#include "shell/args.h"
#include "common/json.h"
#include "shell/responder.h"

namespace parlowick {

// A sync command runs on the main thread and returns its result; an async command
// runs on the async run time and answers through the responder when its work ends.
// Failures are thrown; their what() is the reply's error text.
using SyncHandler = Json (*)(const shell::Args&);
using AsyncHandler = void (*)(const shell::Args&, const shell::Responder&);

struct Command {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

std::span<const Command> command_table();

// Runs the named command of `table` with its argument object: a sync command on the
// calling thread, an async one as a task on the async run time. Returns false,
// without replying, when the name is not in the table (matched exactly, case-sensitive).
bool dispatch_command(std::span<const Command> table, std::string_view name, Json args, shell::Responder responder);
inline bool dispatch_command(std::string_view name, Json args, shell::Responder responder) {
  return dispatch_command(command_table(), name, std::move(args), std::move(responder));
}

// The small commands of the shell itself.
// read_file_bytes: the file at `path` as Base64, refused unless it is a regular file of at
// most `maxBytes` bytes; checked before any byte is read, and read on a thread of its own.
void read_file_bytes(const shell::Args& args, const shell::Responder& responder);
Json open_log_dir(const shell::Args& args);

// True once no read_file_bytes thread runs; false when `limit` passes first.
bool file_reads_ended(std::chrono::milliseconds limit);

}  // namespace parlowick
