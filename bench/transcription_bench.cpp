// Accuracy and speed of the local service's offline transcription on recorded speech: the
// LibriVox clips of Debian's pocketsphinx-testdata, fed in 100 ms chunks as a live source
// delivers them. Prints the word error rate against the reference transcripts and the
// decoding time as a share of the audio's length (below 0.5 leaves room for two live sources
// on one core). Figures to read, not a pass/fail check.

#include <chrono>
#include <cstdio>
#include <ctime>

#include "coach/transcriber.h"
#include "wav_clips.h"

using namespace parlowick::service::coach;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  Recognizer recognizer;
  int errors = 0, reference_words = 0;
  double audio_seconds = 0, decode_cpu = 0;
  for (const auto& clip : librivox_clips()) {
    const auto audio = read_wav_16k_mono(clip.wav);
    StreamDecoder decoder(recognizer);
    std::string heard;
    auto keep = [&](const std::vector<Utterance>& results) {
      for (const auto& u : results) {
        if (u.final) heard += (heard.empty() ? "" : " ") + u.text;
      }
    };
    const double start = cpu_seconds();
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      keep(decoder.feed(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at))));
    }
    keep(decoder.finish());
    decode_cpu += cpu_seconds() - start;
    audio_seconds += static_cast<double>(audio.size()) / RECOGNIZER_RATE;
    const auto e = word_errors(clip.reference, heard);
    errors += e.errors;
    reference_words += e.reference_words;
    std::printf("%-45s WER %5.1f %%  heard: %s\n", clip.wav.filename().c_str(),
                100.0 * e.errors / std::max(1, e.reference_words), heard.c_str());
  }
  std::printf("\nword error rate: %.1f %% (%d errors in %d reference words)\n", 100.0 * errors / reference_words,
              errors, reference_words);
  std::printf("decoding CPU time per second of audio: %.2f s (one source; a live session has two)\n",
              decode_cpu / audio_seconds);
  return 0;
}
