#pragma once

// The practice interviewer's material and ears: question banks and an energy-based detector
// that tells when the user has finished an answer. No networking here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlowick::service {

// The questions of an interview type ("behavioral", "technical", "case"), or nothing for an
// unknown type.
const std::vector<std::string>* question_bank(const std::string& interview_type);

// How to answer question `index` of the bank: the sentence of the context or résumé that fits it,
// as a "Mention" tip, when one does, then the shape of a good answer. Empty for no such question.
std::string answer_hint(const std::string& interview_type, std::size_t index, const std::string& context,
                        const std::string& resume);

// What a session's recogniser is told to expect (see coach/topic_model.h): the sentences of the
// session's context and the user's résumé, and every question of the banks.
std::vector<std::string> session_topics(const std::string& context, const std::string& resume);

inline constexpr const char* INTERVIEW_OPENING = "Hello, and thank you for joining me today. Let's begin.";
inline constexpr const char* INTERVIEW_CLOSING = "That was my last question. Thank you for your time.";

// Root mean square of 16-bit little-endian mono PCM, full scale 1.0.
double pcm_rms(std::span<const std::uint8_t> pcm);

// Follows the microphone (16 kHz mono s16le, in any frame size): an answer has begun once
// speech has lasted SPEECH_TO_START, and is over after TRAILING_SILENCE without speech.
// Time is counted in audio, not on the clock, so the outcome depends only on the samples.
class AnswerDetector {
 public:
  static constexpr double SPEECH_RMS = 0.01;          // about -40 dBFS
  static constexpr double SPEECH_TO_START = 0.2;      // seconds
  static constexpr double TRAILING_SILENCE = 2.0;     // seconds

  // Feeds one frame; returns the answer's spoken length in seconds when this frame ends it.
  std::optional<double> feed(std::span<const std::uint8_t> pcm);
  void reset();

 private:
  double voiced_run_ = 0;   // seconds of speech in a row, before the answer has begun
  double silence_run_ = 0;  // seconds without speech since the last speech
  double spoken_ = 0;       // from the first to the last speech of the answer
  bool answering_ = false;
};

}  // namespace parlowick::service
