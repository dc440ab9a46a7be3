#pragma once

// An energy-based voice activity detector that cuts one source's 16 kHz mono stream into
// utterances for the recogniser. Time is counted in samples, so the cuts depend only on the
// audio, never on the clock.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace parlowick::service::coach {

inline constexpr int RECOGNIZER_RATE = 16000;

// A piece of the stream handed to the recogniser.
struct Cut {
  std::vector<std::int16_t> audio;  // speech samples, the first piece with a little lead-in
  bool begins = false;              // a new utterance starts with this piece
  bool ends = false;                // the utterance is over after this piece
  double start_s = 0;               // the utterance's start in the stream, seconds
  double end_s = 0;                 // the end of this piece in the stream, seconds
  // The utterance's sound so far keeps one loudness, as a tone or a hum does and speech never
  // does: its words are not to be trusted (the recogniser finds words in any sound).
  bool steady = false;
};

class UtteranceCutter {
 public:
  static constexpr int WINDOW = RECOGNIZER_RATE / 50;  // 20 ms analysis windows
  static constexpr double MIN_SPEECH_RMS = 0.004;      // about -48 dBFS: quieter is never speech
  static constexpr double OVER_NOISE = 3.0;            // speech stands this far above the noise floor
  static constexpr double SPEECH_TO_START = 0.1;       // seconds of speech that open an utterance
  static constexpr double LEAD_IN = 0.3;               // seconds kept before the opening speech
  static constexpr double TRAILING_SILENCE = 0.6;      // seconds of silence that close it
  static constexpr double MAX_UTTERANCE = 20.0;        // a longer one is cut here
  // Speech rises and falls with its syllables by far more than this (dB between the 10th and
  // 90th percentile of its voiced windows' levels); a steady sound stays within it.
  static constexpr double STEADY_SPREAD_DB = 3.0;

  // Feeds samples in any amount; returns the pieces this completes.
  std::vector<Cut> feed(std::span<const std::int16_t> samples);
  // Ends the stream: an open utterance ends here.
  std::vector<Cut> finish();
  bool in_utterance() const { return in_utterance_; }

 private:
  void window(std::span<const std::int16_t> w, std::vector<Cut>& out);
  Cut piece(bool ends);
  bool steady() const;
  double now() const { return static_cast<double>(position_) / RECOGNIZER_RATE; }

  std::vector<std::int16_t> pending_;   // less than one window
  std::deque<std::int16_t> lead_in_;    // recent samples while outside an utterance
  std::vector<std::int16_t> candidate_; // speech that may open an utterance
  std::vector<std::int16_t> piece_;     // inside an utterance, not yet handed out
  std::vector<double> voiced_levels_;   // dB of the open utterance's voiced windows
  std::int64_t position_ = 0;           // samples consumed
  double noise_floor_ = 0;
  bool in_utterance_ = false;
  double utterance_start_ = 0;
  double silence_run_ = 0;
};

}  // namespace parlowick::service::coach
