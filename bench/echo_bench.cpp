// The other side's voice in the user's microphone (laptop speakers, simulated): how many of its
// words come out in the user's ("You") transcript with and without the service's echo
// canceller, and whether the canceller costs the user's own speech anything. The other side
// reads the interview questions of bench/data/interview_questions.json (espeak-ng), the user
// the LibriVox clips; the other side is fed into the microphone at -6 dB, 30 and 80 ms late,
// alone and while the user speaks. Everything goes through the live path's pieces: 100 ms
// chunks, the canceller with the system audio as its reference, the utterance cutter and the
// recogniser.
//   echo_bench

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "coach/echo_canceller.h"
#include "coach/transcriber.h"
#include "common/json.h"
#include "figures.h"
#include "coach/words.h"
#include "support/process.h"
#include "wav_clips.h"

using namespace parlowick::service::coach;
using parlowick::bench::format;
using parlowick::bench::report_row;

namespace {

constexpr std::size_t CHUNK = 1600;

// What the microphone's transcript says, the canceller fed with `system` or not at all. A
// recogniser of its own each time: its noise normalisation learns from what it heard before.
std::string you_hear(const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>* system) {
  Recognizer recognizer(DEFAULT_MODEL_DIR, LIVE_DECODER_OPTIONS);
  StreamDecoder decoder(recognizer);
  EchoCanceller canceller;
  std::string heard;
  auto keep = [&](const std::vector<Utterance>& results) {
    for (const auto& u : results)
      if (u.final) heard += (heard.empty() ? "" : " ") + u.text;
  };
  for (std::size_t at = 0; at < mic.size(); at += CHUNK) {
    const std::size_t n = std::min(CHUNK, mic.size() - at);
    const std::span<const std::int16_t> chunk(mic.data() + at, n);
    if (!system) {
      keep(decoder.feed(chunk));
      continue;
    }
    keep(decoder.feed(canceller.microphone(chunk)));
    if (at < system->size())
      keep(decoder.feed(canceller.system_audio({system->data() + at, std::min(CHUNK, system->size() - at)})));
  }
  if (system) keep(decoder.feed(canceller.finish()));
  keep(decoder.finish());
  return heard;
}

std::vector<std::string> words_of(const std::string& text) { return split_words(text); }

// The heard words that belong to the other side's lines and not to the user's.
int theirs(const std::string& heard, const std::set<std::string>& their_words, const std::set<std::string>& user_words) {
  int n = 0;
  for (const auto& w : words_of(heard)) n += their_words.contains(w) && !user_words.contains(w);
  return n;
}

double rate(const WordErrors& e) { return 100.0 * e.errors / std::max(1, e.reference_words); }

std::string fewer(int before, int after) {
  return format("%d / %d words (%.0f %% fewer)", before, after, before ? 100.0 * (before - after) / before : 0.0);
}

int bench_main(int, char**) {
  const auto clips = librivox_clips();
  const auto user = clips_in_a_row(clips, false);
  const std::string user_text = references_in_a_row(clips, false);

  std::ifstream in(BENCH_SOURCE_DIR "/data/interview_questions.json");
  const auto questions = parlowick::Json::parse(in).at("questions");
  parlowick::test::TempDir dir{"parlowick-echo-bench"};
  std::vector<std::int16_t> them;
  std::string their_text;
  for (const auto& q : questions) {
    const std::string line = q.at("question").get<std::string>();
    const auto speech = espeak_16k(dir.path, "en-us", 160, line);
    them.insert(them.end(), speech.begin(), speech.end());
    them.insert(them.end(), RECOGNIZER_RATE / 2, 0);
    their_text += " " + line;
  }
  std::set<std::string> their_words, user_words;
  for (auto& w : words_of(their_text)) their_words.insert(w);
  for (auto& w : words_of(user_text)) user_words.insert(w);

  // The canceller must not cost the user's speech anything when nothing plays.
  const std::vector<std::int16_t> quiet(user.size(), 0);
  const std::string user_alone = you_hear(user, nullptr);
  const auto alone = word_errors(user_text, user_alone);
  // Misheard, the user's own speech yields some of the other side's words too ("what"): so
  // many of those counted while both speak are no echo.
  const int own = theirs(user_alone, their_words, user_words);
  const auto alone_cancelled = word_errors(user_text, you_hear(user, &quiet));
  std::printf("the user alone: WER %.1f %%, through the canceller %.1f %%\n", rate(alone), rate(alone_cancelled));

  int echo_before = 0, echo_after = 0, talk_before = 0, talk_after = 0;
  std::string talk_wer;
  for (int delay_ms : {30, 80}) {
    const auto echo_only = with_echo({}, them, -6, delay_ms);
    const std::string raw = you_hear(echo_only, nullptr), cancelled = you_hear(echo_only, &them);
    echo_before += static_cast<int>(words_of(raw).size());
    echo_after += static_cast<int>(words_of(cancelled).size());
    std::printf("\n%d ms, the other side alone in the microphone:\n  without the canceller: %s\n  with it: %s\n",
                delay_ms, raw.c_str(), cancelled.c_str());

    const auto both = with_echo(user, them, -6, delay_ms);
    const std::string over = you_hear(both, nullptr), fixed = you_hear(both, &them);
    talk_before += theirs(over, their_words, user_words);
    talk_after += theirs(fixed, their_words, user_words);
    std::printf("  while the user speaks, without: %s\n  with it: %s\n", over.c_str(), fixed.c_str());
    talk_wer += format("%s%d ms: %.1f %% (%.1f %% without)", talk_wer.empty() ? "" : "; ", delay_ms,
                       rate(word_errors(user_text, fixed)), rate(word_errors(user_text, over)));
  }
  const auto met = [](int before, int after) { return before > 0 && after <= before / 10 ? "met" : "missed"; };
  report_row("echo (the other side at -6 dB, 30 and 80 ms late) alone: words in \"You\" transcripts, without / with the canceller",
             fewer(echo_before, echo_after), "≥ 90 % fewer", met(echo_before, echo_after));
  report_row("echo while the user speaks: the other side's words in \"You\" transcripts, without / with the canceller",
             fewer(talk_before, talk_after), "≥ 90 % fewer", met(talk_before, talk_after));
  // Both delays: the user's speech ran twice.
  report_row("echo while the user speaks: the same, beyond the other side's words the user's speech alone yields "
             "(" + std::to_string(own) + " each run)",
             fewer(std::max(0, talk_before - 2 * own), std::max(0, talk_after - 2 * own)), "≥ 90 % fewer",
             met(std::max(0, talk_before - 2 * own), std::max(0, talk_after - 2 * own)));
  report_row("echo: the user's word error alone, without / through the canceller",
             format("%.1f %% / %.1f %%", rate(alone), rate(alone_cancelled)), "≤ 1.1 × without",
             alone_cancelled.errors <= alone.errors * 1.1 ? "met" : "missed");
  report_row("echo: the user's word error while the other side's echo plays, with the canceller", talk_wer);

  // What the canceller itself costs a live session: both sides of a conversation through it.
  const auto both = with_echo(user, them, -6, 30);
  EchoCanceller canceller;
  const double cpu_before = parlowick::bench::cpu_seconds(::getpid());
  for (std::size_t at = 0; at < both.size(); at += CHUNK) {
    canceller.microphone({both.data() + at, std::min(CHUNK, both.size() - at)});
    if (at < them.size()) canceller.system_audio({them.data() + at, std::min(CHUNK, them.size() - at)});
  }
  canceller.finish();
  const double cpu = parlowick::bench::cpu_seconds(::getpid()) - cpu_before;
  report_row("echo: the canceller's CPU per second of conversation", format("%.1f %% of a core", 100 * cpu * RECOGNIZER_RATE / both.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
