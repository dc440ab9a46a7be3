// The audio commands: read the arguments, call the PulseAudio side, return the page's records.

#include "audio/commands.h"

#include "audio/linux.h"
#include "audio/state.h"
#include "bridge_catalogue.h"

namespace parlowick::audio {

Json list_audio_devices(const shell::Args&) {
  Json out = Json::array();
  for (const auto& device : linux::list_devices()) out.push_back(to_json(device));
  return out;
}

// The set-up screen's microphone test: levels only, no queues, no recording.
Json start_capture_command(const shell::Args& args) {
  auto mic = args.optional(catalogue::arg::start_capture::mic_device);
  auto speaker = args.optional(catalogue::arg::start_capture::speaker_device);
  linux::start_capture(std::move(mic), std::move(speaker), std::nullopt, std::nullopt, false);
  return nullptr;
}

// A recording's path is only handed to the page by stop_coaching.
Json stop_capture_command(const shell::Args&) {
  stop_capture();
  return nullptr;
}

Json start_device_scan(const shell::Args& args) {
  start_scan(args.required(catalogue::arg::start_device_scan::device_names));
  return nullptr;
}

Json stop_device_scan(const shell::Args&) {
  stop_scan();
  return nullptr;
}

Json scan_audio_devices(const shell::Args& args) {
  Json out = Json::array();
  for (const auto& result : linux::scan_devices(args.required(catalogue::arg::scan_audio_devices::device_names))) {
    out.push_back(to_json(result));
  }
  return out;
}

}  // namespace parlowick::audio
