#pragma once

#include "shell/args.h"
#include "shell/json.h"

// The audio commands of the command table.
namespace parlowick::audio {

Json list_audio_devices(const shell::Args& args);
Json start_capture_command(const shell::Args& args);
Json stop_capture_command(const shell::Args& args);
Json start_device_scan(const shell::Args& args);
Json stop_device_scan(const shell::Args& args);
Json scan_audio_devices(const shell::Args& args);

}  // namespace parlowick::audio
