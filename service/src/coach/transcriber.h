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

struct Utterance {
  std::string text;
  bool final = false;  // false: an interim guess that a later result replaces
  double start_s = 0;  // in the source's stream
  double end_s = 0;    // end of the speech (the closing silence not counted)
  std::vector<std::string> alternatives;  // of a final: the recogniser's other guesses, if it keeps them
  std::vector<TimedWord> words;           // its words timed in the stream, if the recogniser keeps them
};

class StreamDecoder {
 public:
  explicit StreamDecoder(Recognizer& recognizer) : recognizer_(recognizer) {}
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
};

// A whole recording's channel at once: its final utterances.
std::vector<Utterance> transcribe(Recognizer& recognizer, std::span<const std::int16_t> samples,
                                  double* speech_seconds = nullptr);

// 16 kHz mono s16le bytes as samples (an odd last byte is left out).
std::vector<std::int16_t> pcm_samples(std::span<const std::uint8_t> pcm);

// One source of a live session: audio is queued by the network thread (never waits), decoded on
// this transcriber's own thread, and results are collected with take().
class LiveTranscriber {
 public:
  // A queue longer than this (100 ms chunks) means decoding cannot keep up; newer audio is dropped.
  static constexpr std::size_t MAX_QUEUED_CHUNKS = 600;

  // `topics`: sentences whose words the recogniser should expect (Recognizer::expect);
  // `alternatives`: how many other guesses each final carries (Recognizer::keep_alternatives);
  // `word_times`: results carry their words' times (Recognizer::keep_word_times).
  explicit LiveTranscriber(std::vector<std::string> topics = {}, std::size_t alternatives = 0, bool word_times = false,
                           std::filesystem::path model_dir = DEFAULT_MODEL_DIR);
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

 private:
  void run(const std::vector<std::string>& topics, std::size_t alternatives, bool word_times,
           const std::filesystem::path& model_dir);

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
  std::thread thread_;
};

}  // namespace parlowick::service::coach
