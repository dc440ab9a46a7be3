#pragma once

// Streaming transcription of one source: the utterance cutter feeding a recogniser, on the
// caller's thread (StreamDecoder) or on a thread of its own (LiveTranscriber).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
  double start_s = 0;  // in the source's stream
  double end_s = 0;    // end of the speech (the closing silence not counted)
  std::vector<TimedWord> words;  // its words timed in the stream, if the recogniser keeps them
  std::string language;          // the Whisper code it was heard in
  bool decoded_ahead = false;    // its words were decoded in its closing silence, before it closed
};

class StreamDecoder {
 public:
  // `decode_ahead`: each utterance is decoded once its silence has lasted PAUSE_SILENCE, and that
  // decode is its final if no speech comes before it closes (speech that does come makes it
  // void), so that the final is ready soon after the close. A decode made void costs its CPU.
  explicit StreamDecoder(Recognizer& recognizer, bool decode_ahead = false)
      : recognizer_(recognizer), decode_ahead_(decode_ahead) {}
  // The final utterances (non-empty) completed by these samples.
  std::vector<Utterance> feed(std::span<const std::int16_t> samples);
  std::vector<Utterance> finish();
  // Seconds of speech so far, summed over utterances.
  double speech_seconds() const { return speech_seconds_; }
  bool in_utterance() const { return cutter_.in_utterance(); }
  // The decodes made ahead of a close so far, those that became finals and those made void.
  std::size_t decodes_ahead() const { return decodes_ahead_; }

 private:
  // A decode of the open utterance made in a silence that began at `silence_from_s`.
  struct Ahead {
    double silence_from_s = 0;
    std::string text;
    std::vector<TimedWord> words;
    std::string language;
  };
  void decode(std::vector<Cut> cuts, std::vector<Utterance>& out);

  Recognizer& recognizer_;
  const bool decode_ahead_;
  UtteranceCutter cutter_;
  std::optional<Ahead> ahead_;
  std::size_t decodes_ahead_ = 0;
  double speech_seconds_ = 0;
};

// A whole recording's channel at once: its final utterances.
std::vector<Utterance> transcribe(Recognizer& recognizer, std::span<const std::int16_t> samples,
                                  double* speech_seconds = nullptr);

// 16 kHz mono s16le bytes as samples (an odd last byte is left out).
std::vector<std::int16_t> pcm_samples(std::span<const std::uint8_t> pcm);

// The model for a transcriber: waits until it is ready (it may be downloading) or `cancel` is set;
// throws (RecognizerError or another std::exception) with the reason when there is none.
using ModelSource = std::function<std::shared_ptr<const SpeechModel>(const std::atomic<bool>& cancel)>;

struct TranscriberSettings {
  ModelSource model;
  RecognizerSettings recognizer;
  bool decode_ahead = false;  // as StreamDecoder's: for the side whose finals are waited for
};

// One source of a live session: audio is queued by the network thread (never waits), decoded on
// this transcriber's own thread, and results are collected with take().
class LiveTranscriber {
 public:
  // A queue longer than this (100 ms chunks) means decoding cannot keep up; newer audio is dropped.
  static constexpr std::size_t MAX_QUEUED_CHUNKS = 600;

  explicit LiveTranscriber(TranscriberSettings settings);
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
  // Why nothing is transcribed (the model could not be had), once known.
  std::optional<std::string> failure();

 private:
  void run(const TranscriberSettings& settings);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::int16_t>> queue_;
  std::vector<Utterance> results_;
  std::atomic<bool> stopping_ = false;
  bool ending_ = false;    // end_of_audio() was called
  bool finished_ = false;  // ... and everything is decoded
  bool busy_ = false;  // decoding a chunk, or an utterance open
  double speech_seconds_ = 0;
  std::optional<std::string> failure_;
  std::thread thread_;
};

}  // namespace parlowick::service::coach
