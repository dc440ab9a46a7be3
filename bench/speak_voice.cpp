// Speaks a text with one of the interviewer's voices into a 24 kHz mono WAV file: a piper voice
// by name, fetched from the hub as the service fetches it (or read from a folder), or espeak-ng.
// For listening to a voice, and for benchmarks that want natural speech in any language
// rhasspy/piper-voices has.
//   speak_voice VOICE TEXT OUT.wav [--voice-dir DIR]     (VOICE: en_US-john-medium, or espeak)

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "figures.h"
#include "speech.h"
#include "voices.h"
#include "wav_clips.h"

using namespace parlowick::service;

namespace {

int body(int argc, char** argv) {
  if (argc != 4 && !(argc == 6 && std::string(argv[4]) == "--voice-dir"))
    throw std::runtime_error("usage: speak_voice VOICE TEXT OUT.wav [--voice-dir DIR]  (VOICE: a piper voice, or espeak)");
  const std::string name = argv[1], text = argv[2];
  std::vector<std::int16_t> speech;
  if (name == "espeak") {
    speech = synthesize_speech(text);
  } else {
    InterviewerVoices voices(voice_settings({name}, argc == 6 ? argv[5] : std::filesystem::path()));
    const auto ready = voices.wait();
    if (ready.empty()) throw std::runtime_error("the voice " + name + " cannot be had (the console above says why)");
    speech = ready[0]->speak(text);
  }
  coach::write_mono_wav(argv[3], speech, SPEECH_RATE);
  std::printf("%s: %.2f s of speech by %s\n", argv[3], static_cast<double>(speech.size()) / SPEECH_RATE, name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return parlowick::bench::run_reporting(body, argc, argv); }
