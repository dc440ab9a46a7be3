// The practice interviewer's questions with the shape of a good answer to each, and the answer detector.

#include "interviewer.h"

#include <cmath>
#include <map>

#include "coach/tips.h"
#include "coach/words.h"

namespace parlowick::service {

namespace {

// Holds the interview questions with advice on answering them, and measures microphone audio to
// tell when an answer has ended. The texts live in one constant table that question_bank,
// answer_hint and session_topics all read, so an index into the list from question_bank names the
// same question in answer_hint. The detector is separate from the table: each frame passed to
// AnswerDetector::feed is rated by pcm_rms as speech or silence, and running totals of both decide
// when an answer begins and ends. Frames must therefore be fed in the order they were recorded.
struct Question {
  std::string text;
  std::string shape;  // how a good answer to it is built
};

// The order within a bank matters: the index is a question's only identity, and the last "case"
// question refers back to an earlier case. The table is built on the first call and never changes,
// so references into it stay valid.
const std::map<std::string, std::vector<Question>>& banks() {
  static const std::map<std::string, std::vector<Question>> BANKS = {
      {"behavioral",
       {{"Tell me about yourself and what brings you to this role.",
         "In a minute: what you do now, what led you here, and why this role is your next step."},
        {"Describe a time you disagreed with a colleague. How did you resolve it?",
         "One real disagreement: the situation, how you listened, what you agreed on, and the result."},
        {"Tell me about a project that failed. What did you learn from it?",
         "Own the failure briefly, then what you learned and what you now do differently."},
        {"Give me an example of a goal you set and how you reached it.",
         "A measurable goal, the steps you took, and the number you reached."},
        {"Describe a situation where you had to work under a tight deadline.",
         "The deadline, what you put first and what you let go, and how it ended."}}},
      {"technical",
       {{"Walk me through a system you designed. What were the main trade-offs?",
         "The problem, the design in two or three parts, then each trade-off and why you chose it."},
        {"How would you find the cause of a slow database query in production?",
         "Step by step: measure first (the plan, the indexes, the locks), then fix it and check the fix."},
        {"Explain the difference between a process and a thread.",
         "Define each in a sentence, then compare memory, cost and when you would use which."},
        {"How would you design a rate limiter for a public API?",
         "The requirements first, then an algorithm such as a token bucket, where its state lives, and what happens when it fails."},
        {"Tell me about a difficult bug you fixed and how you found it.",
         "The symptom, how you narrowed it down, the cause, the fix, and what keeps it from coming back."}}},
      {"case",
       {{"A coffee chain's profits fell by twenty percent last year. How would you find out why?",
         "Structure first: split profit into revenue and costs, then ask for the figures behind each."},
        {"Estimate how many electric scooters are rented in a large city on a typical day.",
         "Say your assumptions aloud, break the number into factors, and check the result for sense."},
        {"A client wants to enter a new country with its online grocery service. What would you look at?",
         "The market, the competitors, the customers, the operations and the risks, then a recommendation."},
        {"How would you decide whether a hospital should buy a second scanner?",
         "Demand against capacity, costs against benefits, then a clear yes or no with its condition."},
        {"Summarise your recommendation for the last case in two minutes.",
         "The recommendation first, then three reasons, then the next step."}}},
  };
  return BANKS;
}

}  // namespace

const std::vector<std::string>* question_bank(const std::string& interview_type) {
  // The texts are copied out of the banks once, in the same order, so the pointer returned below
  // stays valid for later calls.
  static const auto TEXTS = [] {
    std::map<std::string, std::vector<std::string>> texts;
    for (const auto& [type, questions] : banks())
      for (const auto& q : questions) texts[type].push_back(q.text);
    return texts;
  }();
  auto it = TEXTS.find(interview_type);
  return it == TEXTS.end() ? nullptr : &it->second;
}

std::string answer_hint(const std::string& interview_type, std::size_t index, const std::string& context,
                        const std::string& resume) {
  auto bank = banks().find(interview_type);
  // An unknown type and an index past the end both give an empty hint, so a caller can go past the
  // last question without a check of its own.
  if (bank == banks().end() || index >= bank->second.size()) return "";
  const Question& q = bank->second[index];
  if (auto mention = coach::question_mention(q.text, context, resume)) return *mention + " " + q.shape;
  return q.shape;
}

std::vector<std::string> session_topics(const std::string& context, const std::string& resume) {
  auto topics = coach::sentences(context + "\n" + resume);
  for (const auto& [type, questions] : banks())
    for (const auto& q : questions) topics.push_back(q.text);
  return topics;
}

double pcm_rms(std::span<const std::uint8_t> pcm) {
  // A trailing odd byte is ignored, and fewer than two bytes count as silence, which also avoids
  // dividing by zero below.
  const std::size_t samples = pcm.size() / 2;
  if (samples == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    // The low byte comes first, and the cast brings back the sign: FF FF is 65535 and becomes -1.
    // The bytes 00 40 give 16384, which scales to 0.5.
    auto s = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    double x = s / 32768.0;
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

std::optional<double> AnswerDetector::feed(std::span<const std::uint8_t> pcm) {
  // Two bytes make a sample and 16000 samples a second, so a frame of 640 bytes lasts 0.02
  // seconds. A frame without a whole sample changes nothing.
  const double seconds = static_cast<double>(pcm.size() / 2) / 16000.0;
  if (seconds <= 0) return std::nullopt;
  const bool voiced = pcm_rms(pcm) >= SPEECH_RMS;
  if (!answering_) {
    // One silent frame sets the run back to zero, so short clicks do not add up to the start of an
    // answer.
    voiced_run_ = voiced ? voiced_run_ + seconds : 0;
    // Sums of frame lengths can fall just short of the exact figure; the tiny margin lets ten
    // frames of 0.02 seconds reach 0.2.
    if (voiced_run_ + 1e-9 >= SPEECH_TO_START) {
      answering_ = true;
      spoken_ = voiced_run_;
      silence_run_ = 0;
    }
    return std::nullopt;
  }
  if (voiced) {
    // A pause counts as part of the answer once speech resumes. Three seconds of speech, a pause
    // of one and two more of speech give 6; the silence that ends the answer is not included.
    spoken_ += silence_run_ + seconds;
    silence_run_ = 0;
    return std::nullopt;
  }
  silence_run_ += seconds;
  if (silence_run_ + 1e-9 < TRAILING_SILENCE) return std::nullopt;
  // The length is copied first because reset clears it; after that the detector is ready for the
  // next answer.
  double spoken = spoken_;
  reset();
  return spoken;
}

void AnswerDetector::reset() { *this = AnswerDetector{}; }

}  // namespace parlowick::service
