// pactl listings and parec children: the capture's reader threads, the scan thread and the probe.

#include "audio/linux.h"

#include <glib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "audio/chunk_pacer.h"
#include "audio/recorder.h"
#include "audio/state.h"
#include "bridge_catalogue.h"
#include "common/child_process.h"
#include "common/os_error.h"
#include "log.h"
#include "shell/events.h"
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

// Translated labels would match nothing, so pactl and parec speak the C locale
// (names and descriptions are not translated).
const std::vector<std::string> C_LOCALE{"LC_ALL=C.UTF-8", "LANGUAGE="};

// Runs pactl to its end; the exit status plays no part. A capture thread lists the
// child with its others, so that a stop can end a pactl that hangs.
std::string run_pactl(const std::vector<std::string>& args, ChildList* children = nullptr) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child = spawn_child({.argv = argv, .extra_env = C_LOCALE});
  if (child.error) throw std::runtime_error(os_error_text(child.error));
  if (children) children->add(child.pid);
  // Listed before the flag is read, as with parec.
  std::string out = children && !CAPTURING ? std::string() : read_all(child.out);
  ::close(child.out);
  if (children) children->end(child.pid);
  else end_child(child.pid);
  return valid_utf8(out);
}

// With a device named, the stream must stay on it: PipeWire's session manager then
// ends the stream when the device goes (and refuses an unknown name) instead of
// linking it to the default source. PulseAudio ignores the property. A capture's
// parec also reports (-v) on standard error the device it is on and any move.
Child spawn_parec(const std::string& device, bool watched = false) {
  std::vector<std::string> argv{"parec", "--format=s16le", "--channels=1", "--rate=16000", "--latency-msec=50"};
  if (!device.empty()) {
    argv.push_back("--device=" + device);
    argv.push_back("--property=node.dont-reconnect=true");
  }
  if (!watched) return spawn_child({.argv = argv, .in = ChildInput::inherit});
  argv.insert(argv.begin() + 1, "-v");
  return spawn_child({.argv = argv, .in = ChildInput::inherit, .err = ChildOutput::pipe, .extra_env = C_LOCALE});
}

// A capture's parec: its audio, and from its standard error whether the stream is
// still on the device it was started for. PulseAudio tells the client about a move on
// the stream's own connection before any audio of the new source, and parec writes
// that notice before it writes such audio: so a chunk that is complete while no move
// has been written holds none of the new source. (PipeWire ends such a stream instead,
// see spawn_parec.)
class ParecOutput {
 public:
  // How long a capture waits for audio before it looks at parec's notices.
  static constexpr int NOTICES_WHILE_SILENT_MS = 200;

  enum class Next { chunk, ended, left_device };

  ParecOutput(int out, int err, std::string device) : out_(out), err_(err), device_(std::move(device)) {}

  Next read_chunk(std::span<std::uint8_t> chunk) {
    sleep_until_due(chunk.size());
    std::size_t filled = 0;
    int reads = 0;
    while (filled < chunk.size()) {
      // parec -v also writes a status line every 100 ms: its notices are taken in at the
      // chunk's end, or when its audio pauses, not at every line.
      pollfd audio{out_, POLLIN, 0};
      const int ready = ::poll(&audio, 1, NOTICES_WHILE_SILENT_MS);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Next::ended;
      if (ready == 0) {
        read_notices();
        if (!left_.empty()) return Next::left_device;
        continue;
      }
      ssize_t n = ::read(out_, chunk.data() + filled, chunk.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read_notices();
        return left_.empty() ? Next::ended : Next::left_device;
      }
      filled += static_cast<std::size_t>(n);
      ++reads;
    }
    // More than one read: the chunk was completed by a piece that came while we waited.
    pacer_.completed(ChunkPacer::Clock::now(), reads > 1);
    read_notices();
    return left_.empty() ? Next::chunk : Next::left_device;
  }

  // The audio waits in the pipe meanwhile, so nothing is lost; a piece that comes late is
  // waited for on the pipe.
  void sleep_until_due(std::size_t bytes) {
    const auto due = pacer_.wake_at();
    if (!due) return;
    int available = 0;
    if (::ioctl(out_, FIONREAD, &available) != 0 || static_cast<std::size_t>(available) >= bytes) return;
    std::this_thread::sleep_until(*due);
  }

  // Where the server put the stream, once it left the device.
  const std::string& moved_to() const { return left_; }
  // parec's last error line ("Stream error: ..."), if any.
  const std::string& error() const { return error_; }

 private:
  // Takes in whatever parec has written to standard error so far, without waiting.
  void read_notices() {
    while (err_ >= 0) {
      pollfd fd{err_, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || !fd.revents) return;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = -1;  // its end: no more polling on it
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending_.find_first_of("\r\n", start)) != std::string::npos; start = end + 1) {
        notice(std::string_view(pending_).substr(start, end - start));
      }
      pending_.erase(0, start);
      // The move notice counts as soon as its start is there.
      notice(pending_);
      if (pending_.size() > 4096) pending_.clear();
    }
  }

  void notice(std::string_view line) {
    // "Connected to device NAME (index: ...)." and "Stream moved to device NAME (...).".
    constexpr std::string_view connected = "Connected to device ";
    constexpr std::string_view moved = "Stream moved to device ";
    std::string_view rest;
    if (line.starts_with(connected)) rest = line.substr(connected.size());
    else if (line.starts_with(moved)) rest = line.substr(moved.size());
    else if (line.starts_with("Stream error") || line.starts_with("Connection failure") ||
             line.starts_with("Failed") || line.starts_with("Got "))
      error_ = trim(line);
    // Without a device of its own the stream follows the default source.
    if (rest.empty() || device_.empty()) return;
    auto paren = rest.find(" (");
    if (paren == std::string_view::npos) return;
    std::string_view name = rest.substr(0, paren);
    if (name != device_) left_ = name;
  }

  int out_;
  int err_;
  ChunkPacer pacer_{CHUNK_DURATION};
  std::string device_;
  std::string pending_;
  std::string left_;
  std::string error_;
};

struct Stream {
  std::string device;
  const char* event;
  std::optional<FrameSender> queue;
  std::shared_ptr<SharedRecorder> recorder;
  Side side;
};

// The monitor of the default sink, as Audio Setup preselects it; never the default
// source, which is the microphone. None (and a line saying why) when there is none.
std::optional<std::string> default_sink_monitor(ChildList& children) {
  try {
    const DefaultDevices defaults = parse_defaults(run_pactl({"info"}, &children));
    if (!CAPTURING) return std::nullopt;
    if (defaults.sink.empty()) {
      log_to_stderr("[audio] system audio: no default sink to record the monitor of; that side stays silent");
      return std::nullopt;
    }
    for (const auto& d : parse_records(run_pactl({"list", "sources"}, &children), RecordKind::source, defaults)) {
      if (d.is_monitor && d.is_default) return d.name;
    }
    if (!CAPTURING) return std::nullopt;
    log_to_stderr("[audio] system audio: the default sink " + defaults.sink +
                  " has no monitor source; that side stays silent");
  } catch (const std::exception& e) {
    log_to_stderr(std::string("[audio] system audio: cannot find the default sink's monitor: ") + e.what() +
                  "; that side stays silent");
  }
  return std::nullopt;
}

void capture_loop(Stream stream, ChildList& children) {
  shell::name_this_thread(stream.side == Side::microphone ? "capture-mic" : "capture-system");
  const char* side = stream.side == Side::microphone ? "microphone" : "system audio";
  // The recording goes on with silence in this side's channel; a stop's own end does not count.
  auto end_side = [&] {
    if (stream.recorder && CAPTURING) end_recorded_side(*stream.recorder, stream.side);
  };
  if (stream.side == Side::system_audio && stream.device.empty()) {
    auto monitor = default_sink_monitor(children);
    if (!monitor) return end_side();
    stream.device = std::move(*monitor);
    log_to_stderr("[audio] system audio: recording " + stream.device + ", the default sink's monitor");
  }
  Child child = spawn_parec(stream.device, true);
  if (child.error) {
    log_to_stderr("Failed to spawn parec for " + stream.device + ": " + os_error_text(child.error));
    return end_side();
  }
  // Listed before the flag is read, so a stop either sees the child or we see the stop.
  children.add(child.pid);
  ParecOutput parec(child.out, child.err, stream.device);
  // With a session, parec's audio is read straight into the frame that goes to the socket.
  std::array<std::uint8_t, CHUNK_BYTES> levels_only{};
  auto next = ParecOutput::Next::chunk;
  while (CAPTURING) {
    Frame frame = stream.queue ? stream.queue->new_frame(CHUNK_BYTES) : Frame();
    const std::span<std::uint8_t> chunk = frame.empty() ? std::span<std::uint8_t>(levels_only) : std::span(frame).subspan(1);
    next = parec.read_chunk(chunk);
    if (next != ParecOutput::Next::chunk) break;
    shell::emit_event(stream.event, to_json(measure_level(chunk)));
    if (stream.recorder) record_chunk(*stream.recorder, stream.side, chunk);
    if (stream.queue) stream.queue->try_push(std::move(frame));
  }
  if (CAPTURING && next == ParecOutput::Next::left_device) {
    // The source went away and the server moved the stream elsewhere (PulseAudio: to
    // the default source): what it records now is not this side's.
    log_to_stderr(std::string("[audio] ") + side + ": " + stream.device + " is gone and the server put the stream on " +
                  parec.moved_to() + " instead; that side stays silent");
    end_side();
  } else if (CAPTURING && next == ParecOutput::Next::ended) {
    log_to_stderr(std::string("[audio] ") + side + ": parec for " +
                  (stream.device.empty() ? std::string("the default source") : stream.device) + " ended (" +
                  (parec.error().empty() ? std::string("no reason given") : parec.error()) + "); that side stays silent");
    end_side();
  }
  children.end(child.pid);
  ::close(child.out);
  ::close(child.err);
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

CaptureId start_capture(std::optional<std::string> mic_device, std::optional<std::string> system_device,
                        std::optional<FrameSender> mic_queue, std::optional<FrameSender> system_queue, bool record,
                        const RecordingClaim& claim) {
  std::lock_guard lifecycle(CAPTURE_LIFECYCLE);
  if (CAPTURING.exchange(true)) throw std::runtime_error("Already capturing");

  std::shared_ptr<SharedRecorder> recorder;
  if (record) {
    try {
      PreparedRecording prepared = prepare_recording(claim);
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
    workers.push_back(spawn_capture({mic_device.value_or(""), catalogue::event::audio_level, std::move(mic_queue),
                                     recorder, Side::microphone}));
    if (with_system) {
      workers.push_back(spawn_capture({system_device.value_or(""), catalogue::event::audio_level_speaker,
                                       std::move(system_queue), recorder, Side::system_audio}));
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
  return ++CAPTURE_ID;
}

void run_scan(const std::vector<std::string>& names, ChildList& children) {
  shell::name_this_thread("device-scan");
  struct Source {
    std::string name;
    Child child;
    std::unique_ptr<PipeReader> reader;
    bool ended = false;
  };
  std::vector<Source> sources;
  for (const auto& name : names) {
    Child child = spawn_parec(name);
    if (child.error) {
      log_to_stderr("[scan] failed to spawn parec for " + name + ": " + os_error_text(child.error));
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
    shell::emit_event(catalogue::event::scan_round, to_json(round));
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
    Child child = spawn_parec(name);
    if (child.error) {
      log_to_stderr("[scan] failed to probe " + name + ": " + os_error_text(child.error));
      results.push_back({name, 0});
      continue;
    }
    std::vector<std::uint8_t> chunk(CHUNK_BYTES, 0);
    PipeReader reader(child.out);
    float rms = reader.read_exact(chunk) ? measure_level(chunk).rms : 0;
    end_child(child.pid);
    ::close(child.out);
    results.push_back({name, rms});
  }
  return results;
}

}  // namespace parlowick::audio::linux
