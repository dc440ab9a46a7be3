#pragma once

// The PulseAudio side of audio capture: pactl listings, parec capture and scan.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/claim.h"
#include "audio/frame_queue.h"
#include "audio/state.h"

namespace parlowick::audio::linux {

struct DefaultDevices {
  std::string source;
  std::string sink;
};

enum class RecordKind { source, sink };

// The "Default Source:" and "Default Sink:" values of `pactl info`.
DefaultDevices parse_defaults(std::string_view info);
// The records of `pactl list sources` or `pactl list sinks`, in printed order.
std::vector<AudioDevice> parse_records(std::string_view text, RecordKind kind, const DefaultDevices& defaults);

// Every source, then every sink. Throws std::runtime_error when pactl cannot be started.
std::vector<AudioDevice> list_devices();

// Starts the capture's reader threads (see stop_capture). Throws std::runtime_error
// with "Already capturing" or the recording's failure. A system-audio side without a
// device records the default sink's monitor (silence when there is none). A side whose
// named source goes away (the server would move its stream elsewhere) ends as if its
// parec had ended. A recording is claimed with `claim` before it holds any sample.
// Returns the capture's id, for a stop of this capture only.
CaptureId start_capture(std::optional<std::string> mic_device, std::optional<std::string> system_device,
                        std::optional<FrameSender> mic_queue, std::optional<FrameSender> system_queue, bool record,
                        const RecordingClaim& claim = {});

// The scan thread's body: reads `names` round-robin while SCANNING is set.
void run_scan(const std::vector<std::string>& names, ChildList& children);

// Probes each source for one chunk, one after the other.
std::vector<DeviceScanResult> scan_devices(const std::vector<std::string>& names);

}  // namespace parlowick::audio::linux
