#include "audio/linux.h"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "audio/recorder.h"
#include "audio/state.h"
#include "shell/events.h"
#include "shell/os_error.h"
#include "shell/runtime.h"

namespace parlowick::audio::linux {
namespace {

using namespace std::chrono_literals;

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Splits at "\n", dropping a "\r" before it; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string default_named(const std::vector<std::string_view>& lines, std::string_view prefix) {
  for (std::string_view line : lines) {
    if (!line.starts_with(prefix)) continue;
    while (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    return std::string(trim(line));
  }
  return {};
}

std::string valid_utf8(const std::string& bytes) {
  gchar* text = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(text);
  g_free(text);
  return out;
}

// Runs pactl to its end; the exit status plays no part. Translated labels would
// match nothing, so pactl speaks the C locale (names and descriptions are not
// translated).
std::string run_pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  PipedChild child = spawn_piped(argv, ChildStdin::null, {"LC_ALL=C.UTF-8", "LANGUAGE="});
  if (child.error) throw std::runtime_error(os_error_text(child.error));
  std::string out = read_all(child.out);
  ::close(child.out);
  kill_and_reap(child.pid);
  return valid_utf8(out);
}

PipedChild spawn_parec(const std::string& device) {
  std::vector<std::string> argv{"parec", "--format=s16le", "--channels=1", "--rate=16000", "--latency-msec=50"};
  if (!device.empty()) argv.push_back("--device=" + device);
  return spawn_piped(argv, ChildStdin::inherit);
}

struct Stream {
  std::string device;
  const char* event;
  std::optional<ChunkSender> queue;
  std::shared_ptr<SharedRecorder> recorder;
  Side side;
};

void capture_loop(Stream stream, ChildList& children) {
  shell::name_this_thread(stream.side == Side::microphone ? "capture-mic" : "capture-system");
  PipedChild child = spawn_parec(stream.device);
  if (child.error) {
    std::fprintf(stderr, "Failed to spawn parec for %s: %s\n", stream.device.c_str(), os_error_text(child.error).c_str());
    if (stream.recorder && CAPTURING) end_recorded_side(*stream.recorder, stream.side);
    return;
  }
  // Listed before the flag is read, so a stop either sees the child or we see the stop.
  children.add(child.pid);
  PipeReader reader(child.out);
  std::array<std::uint8_t, CHUNK_BYTES> chunk{};
  bool stream_ended = false;
  while (CAPTURING) {
    if (!reader.read_exact(chunk)) {
      stream_ended = true;
      break;
    }
    shell::emit_event(stream.event, to_json(measure_level(chunk)));
    if (stream.queue) stream.queue->try_push(Chunk(chunk.begin(), chunk.end()));
    if (stream.recorder) record_chunk(*stream.recorder, stream.side, chunk);
  }
  // A source that vanished mid-capture; a stop's own kill does not count.
  if (stream_ended && stream.recorder && CAPTURING) end_recorded_side(*stream.recorder, stream.side);
  children.end(child.pid);
  ::close(child.out);
}

Worker spawn_capture(Stream stream) {
  auto children = std::make_shared<ChildList>();
  std::thread thread([stream = std::move(stream), children]() mutable { capture_loop(std::move(stream), *children); });
  return {std::move(thread), std::move(children)};
}

}  // namespace

DefaultDevices parse_defaults(std::string_view info) {
  auto lines = split_lines(info);
  return {default_named(lines, "Default Source:"), default_named(lines, "Default Sink:")};
}

std::vector<AudioDevice> parse_records(std::string_view text, RecordKind kind, const DefaultDevices& defaults) {
  const bool sources = kind == RecordKind::source;
  const std::string_view header = sources ? "Source #" : "Sink #";
  std::vector<AudioDevice> out;
  std::string name, description, monitored_sink;
  bool monitor = false;

  auto complete = [&] {
    if (!name.empty()) {
      AudioDevice d{.name = name, .display_name = description, .is_input = sources};
      if (sources) {
        d.is_monitor = monitor;
        d.is_default = monitor ? monitored_sink == defaults.sink : name == defaults.source;
      } else {
        d.is_default = name == defaults.sink;
      }
      out.push_back(std::move(d));
    }
    name.clear();
    description.clear();
    monitored_sink.clear();
    monitor = false;
  };

  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim(line);
    if (t.starts_with("Name: ")) {
      name = t.substr(6);
    } else if (t.starts_with("Description: ")) {
      description = t.substr(13);
    } else if (sources && t.starts_with("Monitor of Sink:")) {
      std::string_view v = trim(t.substr(16));
      monitor = v != "n/a";
      monitored_sink = monitor ? std::string(v) : std::string();
    } else if (line.empty() || t.starts_with(header)) {
      complete();
    }
  }
  complete();
  return out;
}

std::vector<AudioDevice> list_devices() {
  const DefaultDevices defaults = parse_defaults(run_pactl({"info"}));
  std::vector<AudioDevice> devices = parse_records(run_pactl({"list", "sources"}), RecordKind::source, defaults);
  std::vector<AudioDevice> sinks = parse_records(run_pactl({"list", "sinks"}), RecordKind::sink, defaults);
  devices.insert(devices.end(), std::make_move_iterator(sinks.begin()), std::make_move_iterator(sinks.end()));
  return devices;
}

void start_capture(std::optional<std::string> mic_device, std::optional<std::string> system_device,
                   std::optional<ChunkSender> mic_queue, std::optional<ChunkSender> system_queue, bool record) {
  if (CAPTURING.exchange(true)) throw std::runtime_error("Already capturing");

  std::shared_ptr<SharedRecorder> recorder;
  if (record) {
    try {
      PreparedRecording prepared = prepare_recording();
      recorder = std::move(prepared.recorder);
      RECORDING_PATH.replace(std::move(prepared.path));
    } catch (...) {
      CAPTURING = false;
      throw;
    }
  }

  const bool with_system = system_device || system_queue;
  std::vector<Worker> workers;
  try {
    workers.push_back(spawn_capture({mic_device.value_or(""), "audio-level", std::move(mic_queue),
                                     recorder, Side::microphone}));
    if (with_system) {
      workers.push_back(spawn_capture({system_device.value_or(""), "audio-level-speaker", std::move(system_queue),
                                       recorder, Side::system_audio}));
    }
  } catch (const std::system_error&) {
    CAPTURING = false;
    end_workers(std::move(workers));
    RECORDING_PATH.take();
    throw std::runtime_error("failed to spawn thread");
  }
  // With no system-audio source at all the recording is the microphone beside silence.
  if (recorder && !with_system) end_recorded_side(*recorder, Side::system_audio);

  for (auto& old : STREAM_HANDLES.replace(std::move(workers))) {
    if (old.thread.joinable()) old.thread.detach();
  }
}

void run_scan(const std::vector<std::string>& names, ChildList& children) {
  shell::name_this_thread("device-scan");
  struct Source {
    std::string name;
    PipedChild child;
    std::unique_ptr<PipeReader> reader;
    bool ended = false;
  };
  std::vector<Source> sources;
  for (const auto& name : names) {
    PipedChild child = spawn_parec(name);
    if (child.error) {
      std::fprintf(stderr, "[scan] failed to spawn parec for %s: %s\n", name.c_str(), os_error_text(child.error).c_str());
      continue;
    }
    children.add(child.pid);
    sources.push_back({name, child, std::make_unique<PipeReader>(child.out)});
  }
  if (sources.empty()) {
    SCANNING = false;
    return;
  }

  while (SCANNING) {
    const auto round_start = std::chrono::steady_clock::now();
    ScanRoundResult round;
    bool any_delivered = false;
    for (auto& s : sources) {
      std::vector<std::uint8_t> chunk(CHUNK_BYTES, 0);
      float rms = 0;
      if (!s.ended && s.reader->read_exact(chunk)) {
        rms = measure_level(chunk).rms;
        any_delivered = true;
      } else {
        s.ended = true;
      }
      round.devices.push_back({s.name, rms});
    }
    if (!SCANNING) break;
    shell::emit_event("scan-round", to_json(round));
    // Every source has ended: keep reporting zeros at the chunk rate, not in a busy loop.
    if (!any_delivered) std::this_thread::sleep_until(round_start + 100ms);
  }

  for (auto& s : sources) {
    children.end(s.child.pid);
    ::close(s.child.out);
  }
}

std::vector<DeviceScanResult> scan_devices(const std::vector<std::string>& names) {
  std::vector<DeviceScanResult> results;
  for (const auto& name : names) {
    PipedChild child = spawn_parec(name);
    if (child.error) {
      std::fprintf(stderr, "[scan] failed to probe %s: %s\n", name.c_str(), os_error_text(child.error).c_str());
      results.push_back({name, 0});
      continue;
    }
    std::vector<std::uint8_t> chunk(CHUNK_BYTES, 0);
    PipeReader reader(child.out);
    float rms = reader.read_exact(chunk) ? measure_level(chunk).rms : 0;
    kill_and_reap(child.pid);
    ::close(child.out);
    results.push_back({name, rms});
  }
  return results;
}

}  // namespace parlowick::audio::linux
