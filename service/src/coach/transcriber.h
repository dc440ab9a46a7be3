#pragma once

// Streaming transcription of one source: the utterance cutter feeding a recogniser, on the
// caller's thread (StreamDecoder) or on a thread of its own (LiveTranscriber).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "coach/recognizer.h"
#include "coach/utterances.h"

namespace parlowick::service::coach {

class SpeakerAdaptation;

struct Utterance {
  std::string text;
  bool final = false;  // false: an interim guess that a later result replaces
  double start_s = 0;  // in the source's stream
  double end_s = 0;    // end of the speech (the closing silence not counted)
  std::vector<std::string> alternatives;  // of a final: the recogniser's other guesses, if it keeps them
  std::vector<TimedWord> words;           // its words timed in the stream, if the recogniser keeps them
  std::vector<std::int16_t> samples;      // of a final: its audio, if the decoder keeps it
};

class StreamDecoder {
 public:
  explicit StreamDecoder(Recognizer& recognizer) : recognizer_(recognizer) {}
  // From now on, finals carry their utterance's audio.
  void keep_audio() { keep_audio_ = true; }
  // Interim results (when the guess changes) and final ones (non-empty) completed by these samples.
  std::vector<Utterance> feed(std::span<const std::int16_t> samples);
  std::vector<Utterance> finish();
  // Seconds of speech so far, summed over utterances.
  double speech_seconds() const { return speech_seconds_; }
  bool in_utterance() const { return cutter_.in_utterance(); }

 private:
  void decode(std::vector<Cut> cuts, std::vector<Utterance>& out);

  Recognizer& recognizer_;
  UtteranceCutter cutter_;
  std::string last_partial_;
  double speech_seconds_ = 0;
  bool keep_audio_ = false;
  std::vector<std::int16_t> audio_;  // of the open utterance, when kept
};

// A whole recording's channel at once: its final utterances.
std::vector<Utterance> transcribe(Recognizer& recognizer, std::span<const std::int16_t> samples,
                                  double* speech_seconds = nullptr);

// 16 kHz mono s16le bytes as samples (an odd last byte is left out).
std::vector<std::int16_t> pcm_samples(std::span<const std::uint8_t> pcm);

struct TranscriberSettings {
  std::vector<std::string> topics;  // sentences whose words the recogniser expects (Recognizer::expect)
  std::size_t alternatives = 0;     // other guesses each final carries (Recognizer::keep_alternatives)
  bool word_times = false;          // results carry their words' times (Recognizer::keep_word_times)
  // The recogniser fits itself to the voice it hears, from its own finals (SpeakerAdaptation).
  bool adapt_to_speaker = false;
  std::filesystem::path model_dir = DEFAULT_MODEL_DIR;
};

// One source of a live session: audio is queued by the network thread (never waits), decoded on
// this transcriber's own thread, and results are collected with take(). Speaker adaptation, when
// asked for, runs on a second thread: a fitted transform applies from the next utterance.
class LiveTranscriber {
 public:
  // A queue longer than this (100 ms chunks) means decoding cannot keep up; newer audio is dropped.
  static constexpr std::size_t MAX_QUEUED_CHUNKS = 600;

  explicit LiveTranscriber(TranscriberSettings settings = {});
  ~LiveTranscriber();  // stops and joins
  LiveTranscriber(const LiveTranscriber&) = delete;
  LiveTranscriber& operator=(const LiveTranscriber&) = delete;

  // 16 kHz mono samples as they arrived; false when the chunk was dropped.
  bool push(std::vector<std::int16_t> samples);
  std::vector<Utterance> take();
  // Nothing queued and no utterance open: every result of the audio so far has been taken or is ready.
  bool settled();
  // No more audio comes: what is queued is decoded and the open utterance closed, its results
  // taken as before; finished() tells when they are all ready.
  void end_of_audio();
  bool finished();
  double speech_seconds();
  // Why nothing is transcribed (the model did not load), once known.
  std::optional<std::string> failure();
  // Why the recogniser does not adapt to the speaker (the tools are missing), once known.
  std::optional<std::string> adaptation_failure();
  // Transforms applied to the recogniser so far.
  std::size_t adaptations();

 private:
  void run(const TranscriberSettings& settings);
  void adapt(const std::filesystem::path& model_dir);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::int16_t>> queue_;
  std::vector<Utterance> results_;
  bool stopping_ = false;
  bool ending_ = false;    // end_of_audio() was called
  bool finished_ = false;  // ... and everything is decoded
  bool busy_ = false;  // decoding a chunk, or an utterance open
  double speech_seconds_ = 0;
  std::optional<std::string> failure_;
  // Speaker adaptation: finals waiting to be counted, and a transform fitted and not yet applied.
  struct Heard {
    std::vector<std::int16_t> samples;
    std::string words;
  };
  std::deque<Heard> to_adapt_;
  std::shared_ptr<SpeakerAdaptation> adaptation_;  // once made, for the destructor to cancel its fit
  std::optional<std::filesystem::path> transform_;
  std::size_t adaptations_ = 0;
  std::optional<std::string> adaptation_failure_;
  std::condition_variable adapt_wake_;
  std::thread thread_, adapter_;
};

}  // namespace parlowick::service::coach
