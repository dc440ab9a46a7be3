// The practice interviewer's question banks and the detector of a finished answer.

#include "interviewer.h"

#include <cmath>
#include <map>

#include "coach/words.h"

namespace parlowick::service {

namespace {

const std::map<std::string, std::vector<std::string>>& banks() {
  static const std::map<std::string, std::vector<std::string>> BANKS = {
      {"behavioral",
       {"Tell me about yourself and what brings you to this role.",
        "Describe a time you disagreed with a colleague. How did you resolve it?",
        "Tell me about a project that failed. What did you learn from it?",
        "Give me an example of a goal you set and how you reached it.",
        "Describe a situation where you had to work under a tight deadline."}},
      {"technical",
       {"Walk me through a system you designed. What were the main trade-offs?",
        "How would you find the cause of a slow database query in production?",
        "Explain the difference between a process and a thread.",
        "How would you design a rate limiter for a public API?",
        "Tell me about a difficult bug you fixed and how you found it."}},
      {"case",
       {"A coffee chain's profits fell by twenty percent last year. How would you find out why?",
        "Estimate how many electric scooters are rented in a large city on a typical day.",
        "A client wants to enter a new country with its online grocery service. What would you look at?",
        "How would you decide whether a hospital should buy a second scanner?",
        "Summarise your recommendation for the last case in two minutes."}},
  };
  return BANKS;
}

}  // namespace

const std::vector<std::string>* question_bank(const std::string& interview_type) {
  auto it = banks().find(interview_type);
  return it == banks().end() ? nullptr : &it->second;
}

double pcm_rms(std::span<const std::uint8_t> pcm) {
  const std::size_t samples = pcm.size() / 2;
  if (samples == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    auto s = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    double x = s / 32768.0;
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

std::optional<double> AnswerDetector::feed(std::span<const std::uint8_t> pcm) {
  const double seconds = static_cast<double>(pcm.size() / 2) / 16000.0;
  if (seconds <= 0) return std::nullopt;
  const bool voiced = pcm_rms(pcm) >= SPEECH_RMS;
  if (!answering_) {
    voiced_run_ = voiced ? voiced_run_ + seconds : 0;
    if (voiced_run_ + 1e-9 >= SPEECH_TO_START) {
      answering_ = true;
      spoken_ = voiced_run_;
      silence_run_ = 0;
    }
    return std::nullopt;
  }
  if (voiced) {
    spoken_ += silence_run_ + seconds;
    silence_run_ = 0;
    return std::nullopt;
  }
  silence_run_ += seconds;
  if (silence_run_ + 1e-9 < TRAILING_SILENCE) return std::nullopt;
  double spoken = spoken_;
  reset();
  return spoken;
}

void AnswerDetector::reset() { *this = AnswerDetector{}; }

}  // namespace parlowick::service
