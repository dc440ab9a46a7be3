// espeak-ng writes its own rate; ffmpeg brings it to the recogniser's.
#include "espeak_speech.h"

#include "support/process.h"
#include "wav_clips.h"

namespace parlowick::bench {

std::vector<std::int16_t> espeak_16k(const std::filesystem::path& dir, const std::string& voice, int words_per_minute,
                                     const std::string& text) {
  // The names are fixed, so each call overwrites the files of the one before. Calls that share
  // `dir` must not overlap; the samples are returned in memory, so they outlast the files.
  const auto raw = dir / "espeak.wav", wav = dir / "espeak-16k.wav";
  test::run_command({"espeak-ng", "-v", voice, "-s", std::to_string(words_per_minute), "-w", raw.string(), text});
  test::run_command(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw.string(), "-ar", "16000", "-ac", "1", wav.string()});
  return service::coach::read_wav_16k_mono(wav);
}

}  // namespace parlowick::bench
