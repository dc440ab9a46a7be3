#pragma once

// The utterance cutter: one source's 16 kHz mono stream cut into utterances for the recogniser,
// by a trained voice-activity detector (or, without its model, by loudness). Time is counted in
// samples, so the cuts depend only on the audio, never on the clock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coach/voice_detector.h"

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
  // does: its words are not to be trusted (the recogniser finds words in any sound). The voice
  // detector opens no utterance on most such sounds; it does on the onset of a quiet low tone.
  bool steady = false;
  // This piece ends PAUSE_SILENCE into a silence: the utterance may be over, and decoding it
  // now has its words ready sooner than its close would.
  bool pause = false;
  double silence_s = 0;  // the silence (unvoiced windows in a row) at this piece's end, seconds
  // On a pause: the samples still to come before the silence closes the utterance.
  std::size_t to_close = 0;
};

class UtteranceCutter {
 public:
  // The detector's speech probability opens speech above SPEECH_START and ends it below
  // SPEECH_END, so that a word's dip does not end it.
  static constexpr float SPEECH_START = 0.5f;
  static constexpr float SPEECH_END = 0.35f;
  // Seconds of speech that open an utterance: a short word ("no", "uh") holds at least 0.25 s of
  // it, the detector's blip at the onset of a quiet 440 Hz tone 0.16 s (at a voice's pitch it
  // lasts longer, and is marked steady).
  static constexpr double SPEECH_TO_START = 0.2;
  static constexpr double LEAD_IN = 0.3;               // seconds kept before the opening speech
  // Seconds of silence that close it: a question's line closes about 0.6 s after its last word.
  static constexpr double TRAILING_SILENCE = 0.5;
  // Seconds of silence at which the utterance may be over (a piece then says so).
  static constexpr double PAUSE_SILENCE = 0.25;
  static constexpr double MAX_UTTERANCE = 20.0;        // a longer one is cut here
  // Speech rises and falls with its syllables by far more than this (dB between the 10th and
  // 90th percentile of its voiced windows' levels); a steady sound stays within it.
  static constexpr double STEADY_SPREAD_DB = 3.0;

  // About -48 dBFS: quieter is never speech, however much it sounds like it (the faint residue
  // of the other side's voice that the echo canceller left in the microphone).
  static constexpr double MIN_SPEECH_RMS = 0.004;

  // Without the detector's model: loudness in 20 ms windows.
  static constexpr int ENERGY_WINDOW = RECOGNIZER_RATE / 50;
  static constexpr double OVER_NOISE = 3.0;            // speech stands this far above the noise floor

  // With the process's voice model (default_voice_model()), or by loudness when there is none.
  UtteranceCutter();
  // With `model`, or by loudness when it is null.
  explicit UtteranceCutter(std::shared_ptr<const VoiceModel> model);

  // Feeds samples in any amount; returns the pieces this completes.
  std::vector<Cut> feed(std::span<const std::int16_t> samples);
  // Ends the stream: an open utterance ends here.
  std::vector<Cut> finish();
  bool in_utterance() const { return in_utterance_; }
  // Whether speech is told by the voice detector (not by loudness).
  bool detects_voice() const { return detector_.has_value(); }

 private:
  std::size_t window_size() const { return detector_ ? VoiceDetector::WINDOW : ENERGY_WINDOW; }
  void window(std::span<const std::int16_t> w, std::vector<Cut>& out);
  Cut piece(bool ends, bool pause = false);
  bool steady() const;
  double now() const { return static_cast<double>(position_) / RECOGNIZER_RATE; }

  std::shared_ptr<const VoiceModel> model_;
  std::optional<VoiceDetector> detector_;
  bool speaking_ = false;               // the detector's hysteresis
  std::vector<std::int16_t> pending_;   // less than one window
  std::deque<std::int16_t> lead_in_;    // recent samples while outside an utterance
  std::vector<std::int16_t> candidate_; // speech that may open an utterance
  std::vector<std::int16_t> piece_;     // inside an utterance, not yet handed out
  std::vector<double> voiced_levels_;   // dB of the open utterance's voiced windows
  std::int64_t position_ = 0;           // samples consumed
  double noise_floor_ = 0;              // by loudness
  bool in_utterance_ = false;
  double utterance_start_ = 0;
  double silence_run_ = 0;
};

}  // namespace parlowick::service::coach
