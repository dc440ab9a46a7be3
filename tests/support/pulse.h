#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace parlowick::test {

// A private PulseAudio daemon in the foreground, on its own socket, with named test
// devices:
//   MIC_1, MIC_2   plain microphones (module-remap-source over a null sink's monitor);
//                  what is played into their feed sinks is what they record
//   SPEAKER        a null sink, the default sink; SPEAKER_MONITOR records what it plays
//   SPEAKER_2      a second null sink (not default), with SPEAKER_2_MONITOR
// MIC_1 is the default source. Stopped by its pid when the object goes away.
class PulseServer {
 public:
  static constexpr const char* MIC_1 = "test_mic_1";
  static constexpr const char* MIC_2 = "test_mic_2";
  static constexpr const char* SPEAKER = "test_speaker";
  static constexpr const char* SPEAKER_MONITOR = "test_speaker.monitor";
  static constexpr const char* SPEAKER_2 = "test_speaker_2";
  static constexpr const char* SPEAKER_2_MONITOR = "test_speaker_2.monitor";

  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // What a child process needs to reach this daemon: PULSE_SERVER, a client
  // configuration without autospawn, and ALSA_CONFIG_PATH (ALSA "default" plays here).
  const std::map<std::string, std::string>& env() const { return env_; }
  // Sets env() in this process (the core starts pactl and parec with our own
  // environment); the old values come back when the server goes away.
  void apply_to_this_process();

  std::string socket_path() const;
  std::filesystem::path alsa_config() const { return dir_.path / "asound.conf"; }

  // Runs pactl against this daemon; returns its output, throws when it fails.
  std::string pactl(const std::vector<std::string>& args) const;
  bool answers() const;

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
  void load_module(std::vector<std::string> args);

  TempDir dir_{"parlowick-pulse"};
  std::map<std::string, std::string> env_;
  std::optional<Child> daemon_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  int tones_ = 0;
};

// A 16 kHz mono 16-bit WAV file of noise: every chunk of it differs from every other,
// and no codec squeezes it to nothing.
std::filesystem::path write_noise_wav(const std::filesystem::path& path, int seconds);

// Children of this process (alive or not yet reaped) whose command name is `comm`.
std::vector<pid_t> children_named(const std::string& comm);

}  // namespace parlowick::test
