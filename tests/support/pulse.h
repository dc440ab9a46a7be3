#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace parlowick::test {

// The sound server that a PulseServer runs.
enum class SoundServer {
  pulseaudio,  // one private PulseAudio daemon
  pipewire,    // a private PipeWire stack: pipewire, wireplumber, pipewire-pulse
};
const char* to_string(SoundServer kind);
// For GoogleTest's names of parameterised tests.
inline void PrintTo(SoundServer kind, std::ostream* out) { *out << to_string(kind); }

// A private sound server in the foreground, on its own sockets, with named test
// devices, reached through the PulseAudio protocol (pactl, parec, paplay, ALSA's pulse
// plugin) whichever kind it is:
//   MIC_1, MIC_2   plain microphones (module-remap-source over a null sink's monitor);
//                  what is played into their feed sinks is what they record
//   SPEAKER        a null sink, the default sink; SPEAKER_MONITOR records what it plays
//   SPEAKER_2      a second null sink (not default), with SPEAKER_2_MONITOR
// MIC_1 is the default source. All of them are mono, so that a tone keeps its level
// on either server. Every process it starts is stopped by its pid and reaped when the
// object goes away.
class PulseServer {
 public:
  static constexpr const char* MIC_1 = "test_mic_1";
  static constexpr const char* MIC_2 = "test_mic_2";
  static constexpr const char* SPEAKER = "test_speaker";
  static constexpr const char* SPEAKER_MONITOR = "test_speaker.monitor";
  static constexpr const char* SPEAKER_2 = "test_speaker_2";
  static constexpr const char* SPEAKER_2_MONITOR = "test_speaker_2.monitor";

  // Returns once the server answers with every device in place and the defaults set.
  // For PipeWire, `session` may hand in a desktop session's environment to run the
  // stack in: its XDG_RUNTIME_DIR (the stack's sockets go there, pipewire-0 and
  // pulse/native, where the session's programs look by default; it must be private
  // to the session and hold no other stack) and DBUS_SESSION_BUS_ADDRESS. Without them the
  // stack gets a runtime directory of its own (mode 0700) and no session bus. Other
  // keys are ignored, and PulseAudio ignores `session`. Throws with the daemons'
  // logs when the server does not come up.
  explicit PulseServer(SoundServer kind = SoundServer::pulseaudio, const std::map<std::string, std::string>& session = {});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  SoundServer kind() const { return kind_; }

  // What a child process needs to reach this daemon: PULSE_SERVER, a client
  // configuration without autospawn, and ALSA_CONFIG_PATH (ALSA "default" plays here).
  const std::map<std::string, std::string>& env() const { return env_; }
  // Sets env() in this process (the core starts pactl and parec with our own
  // environment); the old values come back when the server goes away.
  void apply_to_this_process();

  // The PulseAudio-protocol socket.
  std::string socket_path() const;
  std::filesystem::path alsa_config() const { return dir_.path / "asound.conf"; }

  // Runs pactl against this server; returns its output, throws when it fails.
  std::string pactl(const std::vector<std::string>& args) const;
  bool answers() const;

  // Unloads the null-sink module of SPEAKER, SPEAKER_2 or a microphone's feed sink, as
  // when a USB headset is unplugged: the sink and its monitor go away.
  void remove_sink(const std::string& sink);

  // Plays in the background into a microphone (through its feed sink) or a sink.
  // The returned child ends by itself; destroying it stops it early.
  // With `swell_hz`, the loudness rises and falls that many times a second (between 10 %
  // and 100 % of `amplitude`), so that levels change from chunk to chunk as in speech.
  Child play_tone(const std::string& target, double frequency, double amplitude, double seconds, double swell_hz = 0);
  Child play_wav(const std::string& target, const std::filesystem::path& wav);
  // A 16 kHz mono 16-bit WAV file of a sine, written in the server's directory.
  std::filesystem::path write_tone_wav(double frequency, double amplitude, double seconds, double swell_hz = 0);

 private:
  std::string sink_for(const std::string& target) const;
  std::string load_module(std::vector<std::string> args);
  void start_pulseaudio();
  void start_pipewire(const std::map<std::string, std::string>& session);
  void add_devices();
  // Starts a daemon with its output in `log` beside the others.
  void start_daemon(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& log);
  // Throws with every daemon's log.
  [[noreturn]] void fail(const std::string& what) const;
  void stop_daemons();

  SoundServer kind_;
  TempDir dir_{"parlowick-pulse"};
  std::filesystem::path runtime_dir_;
  std::map<std::string, std::string> env_;
  std::vector<Child> daemons_;  // in start order; stopped in reverse
  std::vector<std::filesystem::path> logs_;
  std::map<std::string, std::string> sink_modules_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  int tones_ = 0;
};

// A 16 kHz mono 16-bit WAV file of noise: every chunk of it differs from every other,
// and no codec squeezes it to nothing.
std::filesystem::path write_noise_wav(const std::filesystem::path& path, int seconds);

// Children of this process (alive or not yet reaped) whose command name is `comm`.
std::vector<pid_t> children_named(const std::string& comm);

}  // namespace parlowick::test
