#pragma once

// Device listing, capture and device-scan commands, as the command table calls them.

#include "common/json.h"
#include "shell/args.h"

namespace parlowick::audio {

Json list_audio_devices(const shell::Args& args);
Json start_capture_command(const shell::Args& args);
Json stop_capture_command(const shell::Args& args);
Json start_device_scan(const shell::Args& args);
Json stop_device_scan(const shell::Args& args);
Json scan_audio_devices(const shell::Args& args);

}  // namespace parlowick::audio
