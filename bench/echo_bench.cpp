// The other side's voice in the user's microphone (laptop speakers, simulated): how many of its
// words come out in the user's ("You") transcript with and without the service's echo
// canceller, and whether the canceller costs the user's own speech anything. The other side
// reads the interview questions of bench/data/interview_questions.json (espeak-ng), the user
// the LibriVox clips; the other side is fed into the microphone at -6 dB, 30 and 80 ms late,
// alone and while the user speaks. Everything goes through the live path's pieces: 100 ms
// chunks, the canceller with the system audio as its reference, the utterance cutter and the
// recogniser. The same conversations, and an interview by turns, are then uploaded: compressed
// as the app does it and transcribed as the service does it.
//   echo_bench [--model FILE] [--recording-model FILE]
//   --model: the live transcribers' whisper.cpp model (the tests' model when not given);
//   --recording-model: the uploads' (the live one when not given)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "coach/echo_canceller.h"
#include "coach/echoed_words.h"
#include "coach/recording.h"
#include "coach/transcriber.h"
#include "common/json.h"
#include "figures.h"
#include "speech_model_option.h"
#include "coach/words.h"
#include "support/process.h"
#include "wav_clips.h"

using namespace parlowick::service::coach;
using parlowick::bench::BenchModel;
using parlowick::bench::format;
using parlowick::bench::report_row;

namespace {

constexpr std::size_t CHUNK = 1600;
// As the service's live transcribers decode, both sides timing their words.
const RecognizerSettings LIVE = {.language = "en", .live = true, .word_times = true};
// As it transcribes an upload.
const RecognizerSettings RECORDING = {.language = "auto", .live = false, .word_times = true};

// What the microphone's transcript says, the canceller fed with `system` or not at all, as the
// live service has it: the other side's words that got through the canceller taken out by their
// timing (the system audio transcribed beside it, each chunk before the microphone's). And the
// words the canceller itself let through, with their times, and those of the transcript.
struct Heard {
  std::string text;
  std::vector<TimedWord> cancelled, kept;
};
Heard you_hear(const BenchModel& model, const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>* system) {
  Recognizer recognizer(model.model, LIVE), their_recognizer(model.model, LIVE);
  StreamDecoder decoder(recognizer), theirs(their_recognizer);
  EchoCanceller canceller;
  EchoedWords echoed;
  Heard heard;
  auto keep = [&](std::vector<Utterance> results) {
    for (auto& u : results) {
      heard.cancelled.insert(heard.cancelled.end(), u.words.begin(), u.words.end());
      if (system && !echoed.take_out(u, static_cast<double>(canceller.echo_delay()) / RECOGNIZER_RATE)) continue;
      heard.text += (heard.text.empty() ? "" : " ") + u.text;
      heard.kept.insert(heard.kept.end(), u.words.begin(), u.words.end());
    }
  };
  auto hear_them = [&](const std::vector<Utterance>& results) {
    for (const auto& u : results) echoed.heard_from_them(u);
  };
  for (std::size_t at = 0; at < mic.size(); at += CHUNK) {
    const std::size_t n = std::min(CHUNK, mic.size() - at);
    const std::span<const std::int16_t> chunk(mic.data() + at, n);
    if (!system) {
      keep(decoder.feed(chunk));
      continue;
    }
    const std::span<const std::int16_t> played =
        at < system->size() ? std::span(system->data() + at, std::min(CHUNK, system->size() - at)) : std::span<const std::int16_t>();
    hear_them(theirs.feed(played));
    keep(decoder.feed(canceller.microphone(chunk)));
    if (!played.empty()) keep(decoder.feed(canceller.system_audio(played)));
  }
  if (system) {
    hear_them(theirs.finish());
    keep(decoder.feed(canceller.finish()));
  }
  keep(decoder.finish());
  return heard;
}

// The heard words that the other side said at that moment (its words as heard from the system
// audio, `delay_ms` later): its echo, transcribed. A word of the other side's lines heard at
// another time is the user's speech, misheard.
int echoed(const std::vector<TimedWord>& heard, const std::vector<TimedWord>& said, int delay_ms) {
  return static_cast<int>(
      std::count_if(heard.begin(), heard.end(), [&](const TimedWord& w) { return said_then(w, said, delay_ms / 1000.0); }));
}

std::vector<std::string> words_of(const std::string& text) { return split_words(text); }

// The heard words that belong to the other side's lines and not to the user's.
int theirs(const std::string& heard, const std::set<std::string>& their_words, const std::set<std::string>& user_words) {
  int n = 0;
  for (const auto& w : words_of(heard)) n += their_words.contains(w) && !user_words.contains(w);
  return n;
}

// Those words told apart by their timing: the ones the other side said about then (its same
// word within NEAR_S, one echo delay later: ten times the window the service takes out) and
// the ones further from it than that. The echo trails the system audio by 30-80 ms, so a word
// further away is none: it is the user's speech, misheard.
constexpr double NEAR_S = 1.0;
struct ByTiming {
  int near = 0, further = 0;
};
void count_by_timing(ByTiming& counts, const std::vector<TimedWord>& heard, const std::vector<TimedWord>& said,
                     int delay_ms, const std::set<std::string>& their_words, const std::set<std::string>& user_words) {
  for (const auto& w : heard) {
    if (!their_words.contains(w.text) || user_words.contains(w.text)) continue;
    ++(said_then(w, said, delay_ms / 1000.0, NEAR_S) ? counts.near : counts.further);
  }
}

// What "You" says in an upload of `mic` and `system`, without and with the echo canceller: a
// stereo WAV compressed as the app does it, then the microphone's channel decoded and transcribed
// alone, and the whole recording transcribed as the service does it.
struct Upload {
  std::string without, with;
};
Upload you_hear_uploaded(const BenchModel& model, const std::filesystem::path& dir, const std::vector<std::int16_t>& mic,
                         const std::vector<std::int16_t>& system) {
  const auto wav = dir / "session.wav", ogg = dir / "session.ogg", left = dir / "left.wav";
  write_stereo_wav(wav, mic, system);
  compress_as_uploaded(wav, ogg);
  parlowick::test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ogg.string(), "-af", "pan=mono|c0=c0",
                                "-ar", std::to_string(RECOGNIZER_RATE), "-c:a", "pcm_s16le", left.string()});
  Upload out;
  Recognizer recognizer(model.model, RECORDING);
  for (const auto& u : transcribe(recognizer, read_wav_16k_mono(left))) out.without += u.text + " ";
  for (const auto& t : transcribe_recording(ogg, [](pid_t) { return true; }, model.model).turns)
    if (t.speaker == "You") out.with += t.text + " ";
  return out;
}

double rate(const WordErrors& e) { return 100.0 * e.errors / std::max(1, e.reference_words); }

std::string fewer(int before, int after) {
  return format("%d / %d words (%.0f %% fewer)", before, after, before ? 100.0 * (before - after) / before : 0.0);
}

int bench_main(int argc, char** argv) {
  auto args = parlowick::bench::arguments(argc, argv);
  const BenchModel model = parlowick::bench::take_model_option(args);
  const BenchModel recording = parlowick::bench::take_model_option(args, "--recording-model", &model);
  if (!args.empty()) throw std::runtime_error("usage: echo_bench [--model FILE] [--recording-model FILE]");
  std::printf("live model %s, uploads' model %s\n", model.name.c_str(), recording.name.c_str());
  // Each row names the models it heard with.
  const auto row = [&](const std::string& figure, const std::string& value, const std::string& goal = "—",
                       const std::string& verdict = "—") {
    report_row(figure + " [" + model.name + (recording.name == model.name ? "" : ", uploads " + recording.name) + "]",
               value, goal, verdict);
  };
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
  const std::string user_alone = you_hear(model, user, nullptr).text;
  const auto alone = word_errors(user_text, user_alone);
  // Misheard, the user's own speech yields some of the other side's words too ("what"): so
  // many of those counted while both speak are no echo.
  const int own = theirs(user_alone, their_words, user_words);
  const auto alone_cancelled = word_errors(user_text, you_hear(model, user, &quiet).text);
  std::printf("the user alone: WER %.1f %%, through the canceller %.1f %%\n", rate(alone), rate(alone_cancelled));

  int echo_before = 0, echo_after = 0, talk_before = 0, talk_after = 0, echoed_before = 0, echoed_after = 0;
  ByTiming timing_before, timing_after;
  // What the other side said when, as its own channel's recogniser hears it.
  std::vector<TimedWord> them_said;
  {
    Recognizer recognizer(model.model, LIVE);
    for (const auto& u : transcribe(recognizer, them)) them_said.insert(them_said.end(), u.words.begin(), u.words.end());
  }
  std::string talk_wer;
  for (int delay_ms : {30, 80}) {
    const auto echo_only = with_echo({}, them, -6, delay_ms);
    const std::string raw = you_hear(model, echo_only, nullptr).text, cancelled = you_hear(model, echo_only, &them).text;
    echo_before += static_cast<int>(words_of(raw).size());
    echo_after += static_cast<int>(words_of(cancelled).size());
    std::printf("\n%d ms, the other side alone in the microphone:\n  without the canceller: %s\n  with it: %s\n",
                delay_ms, raw.c_str(), cancelled.c_str());

    const auto both = with_echo(user, them, -6, delay_ms);
    const auto [over, over_words, over_kept] = you_hear(model, both, nullptr);
    const auto [fixed, cancelled_words, fixed_kept] = you_hear(model, both, &them);
    talk_before += theirs(over, their_words, user_words);
    talk_after += theirs(fixed, their_words, user_words);
    echoed_before += echoed(over_words, them_said, delay_ms);
    echoed_after += echoed(cancelled_words, them_said, delay_ms);
    count_by_timing(timing_before, over_kept, them_said, delay_ms, their_words, user_words);
    count_by_timing(timing_after, fixed_kept, them_said, delay_ms, their_words, user_words);
    std::printf("  while the user speaks, without: %s\n  with it: %s\n", over.c_str(), fixed.c_str());
    talk_wer += format("%s%d ms: %.1f %% (%.1f %% without)", talk_wer.empty() ? "" : "; ", delay_ms,
                       rate(word_errors(user_text, fixed)), rate(word_errors(user_text, over)));
  }
  const auto met = [](int before, int after) { return before > 0 && after <= before / 10 ? "met" : "missed"; };
  row("echo (the other side at -6 dB, 30 and 80 ms late) alone: words in \"You\" transcripts, without / with the canceller",
             fewer(echo_before, echo_after), "≥ 90 % fewer", met(echo_before, echo_after));
  row("echo while the user speaks: the other side's words in \"You\" transcripts, without / with the canceller",
             fewer(talk_before, talk_after), "≥ 90 % fewer", met(talk_before, talk_after));
  // The same net of the other side's words that the user's misheard speech yields by itself
  // (`own` each run; both delays ran the user's speech twice).
  const auto report_beyond_own = [&](const std::string& what, int before, int after, int own_words) {
    before = std::max(0, before - 2 * own_words);
    after = std::max(0, after - 2 * own_words);
    row(what + ": the same, beyond the other side's words the user's speech alone yields (" +
                   std::to_string(own_words) + " each run)",
               fewer(before, after), "≥ 90 % fewer", met(before, after));
  };
  report_beyond_own("echo while the user speaks", talk_before, talk_after, own);
  row(format("echo while the user speaks: those words by their timing, the other side's same word within %.0f s "
                    "of then / further from it",
                    NEAR_S),
             format("without the canceller %d / %d, with it %d / %d", timing_before.near, timing_before.further,
                    timing_after.near, timing_after.further));
  row(format("echo while the user speaks: words in \"You\" that the other side said at that moment (the same "
                    "word, within %.1f s), without / with the canceller's filter (before such words are taken out)",
                    EchoedWords::SLACK_S),
             fewer(echoed_before, echoed_after), "≥ 90 % fewer", met(echoed_before, echoed_after));
  row("echo: the user's word error alone, without / through the canceller",
             format("%.1f %% / %.1f %%", rate(alone), rate(alone_cancelled)), "≤ 1.1 × without",
             alone_cancelled.errors <= alone.errors * 1.1 ? "met" : "missed");
  row("echo: the user's word error while the other side's echo plays, with the canceller", talk_wer);
  // A headset: no echo, but the other side speaks while the user does, and the filter must not
  // take the user's voice for one.
  const auto over_headset = word_errors(user_text, you_hear(model, user, &them).text);
  row("live on a headset (no echo), both speaking all along: the user's word error without / through the canceller",
             format("%.1f %% / %.1f %%", rate(alone), rate(over_headset)), "≤ 1.1 × without",
             over_headset.errors <= alone.errors * 1.1 ? "met" : "missed");

  // Uploads: Opus at 32 kbit/s keeps too little of the echo's waveform for the adaptive filter,
  // so the service's transcription of a recording takes it down band by band.
  int up_echo_before = 0, up_echo_after = 0, up_talk_before = 0, up_talk_after = 0;
  for (int delay_ms : {30, 80}) {
    const auto echo_only = you_hear_uploaded(recording, dir.path, with_echo({}, them, -6, delay_ms), them);
    up_echo_before += static_cast<int>(words_of(echo_only.without).size());
    up_echo_after += static_cast<int>(words_of(echo_only.with).size());
    const auto both = you_hear_uploaded(recording, dir.path, with_echo(user, them, -6, delay_ms), them);
    up_talk_before += theirs(both.without, their_words, user_words);
    up_talk_after += theirs(both.with, their_words, user_words);
    std::printf("\nupload, %d ms, the other side alone:\n  without: %s\n  with: %s\n  while the user speaks, with: %s\n",
                delay_ms, echo_only.without.c_str(), echo_only.with.c_str(), both.with.c_str());
  }
  // An interview by turns: a question, then the user's answer (the LibriVox clips in turn).
  std::vector<std::int16_t> asking, answering;
  std::string answers;
  for (std::size_t k = 0; k < questions.size(); ++k) {
    const auto question = espeak_16k(dir.path, "en-us", 160, questions[k].at("question").get<std::string>());
    const auto& clip = clips[k % clips.size()];
    const auto answer = read_wav_16k_mono(clip.wav);
    answers += " " + clip.reference;
    asking.insert(asking.end(), question.begin(), question.end());
    asking.insert(asking.end(), answer.size() + RECOGNIZER_RATE, 0);
    answering.insert(answering.end(), question.size() + RECOGNIZER_RATE / 2, 0);
    answering.insert(answering.end(), answer.begin(), answer.end());
    answering.insert(answering.end(), RECOGNIZER_RATE / 2, 0);
  }
  const auto speakers = you_hear_uploaded(recording, dir.path, with_echo(answering, asking, -6, 50), asking);
  const auto headset = you_hear_uploaded(recording, dir.path, answering, asking);
  const auto overlapping = you_hear_uploaded(recording, dir.path, user, them);  // a headset, both speaking all along
  const int turns_before = theirs(speakers.without, their_words, user_words), turns_after = theirs(speakers.with, their_words, user_words);
  const auto headset_without = word_errors(answers, headset.without), headset_with = word_errors(answers, headset.with);
  row("echo in uploads (Opus 32 kbit/s), the other side alone, 30 and 80 ms late: words in \"You\", without / with the canceller",
             fewer(up_echo_before, up_echo_after), "≥ 90 % fewer", met(up_echo_before, up_echo_after));
  row("echo in uploads while the user speaks all along: the other side's words in \"You\", without / with",
             fewer(up_talk_before, up_talk_after), "≥ 90 % fewer", met(up_talk_before, up_talk_after));
  report_beyond_own("echo in uploads while the user speaks", up_talk_before, up_talk_after,
                    theirs(overlapping.without, their_words, user_words));
  row("echo in uploads, an interview by turns (50 ms late): the other side's words in \"You\", without / with",
             fewer(turns_before, turns_after), "≥ 90 % fewer", met(turns_before, turns_after));
  row("uploads by turns: the user's word error over speakers, without / with the canceller",
             format("%.1f %% / %.1f %%", rate(word_errors(answers, speakers.without)), rate(word_errors(answers, speakers.with))));
  row("uploads by turns on a headset (no echo): the user's word error without / through the canceller",
             format("%.1f %% / %.1f %%", rate(headset_without), rate(headset_with)), "≤ 1.1 × without",
             headset_with.errors <= headset_without.errors * 1.1 ? "met" : "missed");
  const auto overlapping_without = word_errors(user_text, overlapping.without),
             overlapping_with = word_errors(user_text, overlapping.with);
  row("uploads on a headset, both speaking all along: the user's word error without / through the canceller",
             format("%.1f %% / %.1f %%", rate(overlapping_without), rate(overlapping_with)), "≤ 1.1 × without",
             overlapping_with.errors <= overlapping_without.errors * 1.1 ? "met" : "missed");

  // What the canceller itself costs: both sides of a conversation through it, live and as an
  // upload's (the band suppressor).
  const auto both = with_echo(user, them, -6, 30);
  for (const bool compressed : {false, true}) {
    EchoCanceller canceller(compressed);
    const double cpu_before = parlowick::bench::cpu_seconds(::getpid());
    for (std::size_t at = 0; at < both.size(); at += CHUNK) {
      canceller.microphone({both.data() + at, std::min(CHUNK, both.size() - at)});
      if (at < them.size()) canceller.system_audio({them.data() + at, std::min(CHUNK, them.size() - at)});
    }
    canceller.finish();
    const double cpu = parlowick::bench::cpu_seconds(::getpid()) - cpu_before;
    row(compressed ? "echo: the canceller's CPU per second of an uploaded conversation"
                          : "echo: the canceller's CPU per second of conversation",
               format("%.1f %% of a core", 100 * cpu * RECOGNIZER_RATE / both.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
