// The offline coach's parts: the voice detector and the utterance cutter, the recogniser on
// recorded speech, the tip rules, the score formulas and the insights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <thread>
#include <tuple>

#include <sched.h>
#include <unistd.h>

#include "coach/echo_canceller.h"
#include "coach/echoed_words.h"
#include "coach/recognizer.h"
#include "coach/recording.h"
#include "coach/scoring.h"
#include "coach/tips.h"
#include "coach/transcriber.h"
#include "coach/utterances.h"
#include "coach/voice_detector.h"
#include "coach/words.h"
#include "interviewer.h"
#include "support/process.h"
#include "wav_clips.h"

namespace parlowick::service::coach {
namespace {

namespace fs = std::filesystem;

std::vector<std::int16_t> tone(double seconds, double amplitude = 0.3, double frequency = 220) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * RECOGNIZER_RATE));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / RECOGNIZER_RATE));
  }
  return out;
}
std::vector<std::int16_t> silence(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * RECOGNIZER_RATE), 0);
}
void append(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct Span {
  double start, end;
  double closed_at = 0;  // the end of the chunk whose feeding closed it
};
// The utterances the cutter finds, fed in 100 ms chunks as the network delivers them; by the
// voice detector with `model`, by loudness without.
std::vector<Span> utterances_of(const std::vector<std::int16_t>& audio, std::shared_ptr<const VoiceModel> model) {
  UtteranceCutter cutter(std::move(model));
  std::vector<Span> out;
  bool open = false;
  auto note = [&](const std::vector<Cut>& cuts, std::size_t fed) {
    for (const auto& c : cuts) {
      EXPECT_EQ(c.begins, !open) << "a piece outside an utterance, or an utterance opened twice";
      open = !c.ends;
      if (c.begins) out.push_back({c.start_s, c.end_s});
      out.back().end = c.end_s;
      if (c.ends) out.back().closed_at = static_cast<double>(fed) / RECOGNIZER_RATE;
    }
  };
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, audio.size() - at);
    note(cutter.feed(std::span(audio).subspan(at, n)), at + n);
  }
  note(cutter.finish(), audio.size());
  EXPECT_FALSE(open);
  return out;
}

// Whether the cutter calls each utterance of `audio` a steady sound, in order.
std::vector<bool> steady_utterances(const std::vector<std::int16_t>& audio, std::shared_ptr<const VoiceModel> model) {
  UtteranceCutter cutter(std::move(model));
  std::vector<bool> out;
  auto note = [&](const std::vector<Cut>& cuts) {
    for (const auto& c : cuts)
      if (c.ends) out.push_back(c.steady);
  };
  for (std::size_t at = 0; at < audio.size(); at += 1600)
    note(cutter.feed(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at))));
  note(cutter.finish());
  return out;
}

// The build's voice-activity model: a test that needs it fails without it, rather than testing
// the cut by loudness instead.
std::shared_ptr<const VoiceModel> voice_model() {
  static const auto found = find_voice_model();
  EXPECT_NE(found.model, nullptr) << found.said;
  return found.model;
}

double seconds(const std::vector<std::int16_t>& audio) { return static_cast<double>(audio.size()) / RECOGNIZER_RATE; }

// Speech without the silence that espeak-ng puts before and after it.
std::vector<std::int16_t> trimmed(const std::vector<std::int16_t>& speech) {
  const auto sound = sound_extent(speech);
  return {speech.begin() + static_cast<std::ptrdiff_t>(sound.start_s * RECOGNIZER_RATE),
          speech.begin() + static_cast<std::ptrdiff_t>(sound.end_s * RECOGNIZER_RATE)};
}

TEST(VoiceDetectorTest, RecordedSpeechIsSpeechAndSilenceIsNotAndAResetStartsAfresh) {
  VoiceDetector detector(voice_model());
  auto audio = silence(1);
  const auto clip = read_wav_16k_mono(librivox_clips().front().wav);
  append(audio, clip);
  const auto probabilities = [&] {
    std::vector<float> out;
    for (std::size_t at = 0; at + VoiceDetector::WINDOW <= audio.size(); at += VoiceDetector::WINDOW)
      out.push_back(detector.probability(std::span(audio).subspan(at, VoiceDetector::WINDOW)));
    return out;
  };
  const auto first = probabilities();
  const std::size_t silent = RECOGNIZER_RATE / VoiceDetector::WINDOW;
  for (std::size_t i = 0; i < silent; ++i) EXPECT_LT(first[i], 0.1) << "window " << i;
  const auto speech = std::count_if(first.begin() + silent, first.end(), [](float p) { return p > 0.5f; });
  EXPECT_GT(speech, 0.8 * static_cast<double>(first.size() - silent));
  // The state carries from window to window: the clip heard again at once is heard differently
  // than after a reset, which hears it as the first time.
  const auto again = probabilities();
  EXPECT_NE(again, first);
  detector.reset();
  EXPECT_EQ(probabilities(), first);
}

// A safetensors file: `header` as its JSON header, then `data_bytes` zero bytes.
void write_safetensors(const fs::path& file, const std::string& header, std::size_t data_bytes) {
  std::ofstream out(file, std::ios::binary);
  std::uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(length >> (8 * i) & 0xff));
  out << header << std::string(data_bytes, '\0');
}

// Without a usable model the service still coaches, cutting by loudness, and its console line
// says why.
TEST(VoiceDetectorTest, AFileThatIsNotTheModelIsRefusedWithItsReason) {
  test::TempDir dir{"parlowick-vad-model"};
  std::ofstream(dir.path / "short.safetensors") << "abc";
  write_safetensors(dir.path / "long-header.safetensors", "{}", 0);
  std::filesystem::resize_file(dir.path / "long-header.safetensors", 9);
  write_safetensors(dir.path / "not-json.safetensors", "{", 0);
  write_safetensors(dir.path / "no-tensor.safetensors", R"({"a":5})", 0);
  write_safetensors(dir.path / "past-end.safetensors", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8);
  write_safetensors(dir.path / "other.safetensors", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8);
  write_safetensors(dir.path / "shape.safetensors",
                    R"({"stft_conv.weight":{"dtype":"F32","shape":[258,256],"data_offsets":[0,264192]}})", 264192);
  const std::tuple<const char*, const char*> cases[] = {
      {"missing.safetensors", "missing.safetensors: cannot be opened"},
      {"short.safetensors", "short.safetensors: too short for a safetensors file"},
      {"long-header.safetensors", "long-header.safetensors: its header runs past the end of the file"},
      {"not-json.safetensors", "not-json.safetensors: its header is not a JSON object"},
      {"no-tensor.safetensors", "tensor a is not described by a dtype, a shape and data offsets"},
      {"past-end.safetensors", "past-end.safetensors: tensor a has bad data offsets"},
      {"other.safetensors", "no tensor stft_conv.weight"},
      {"shape.safetensors", "tensor stft_conv.weight is F32 [258,256], not F32 [258,1,256]"},
  };
  for (const auto& [name, why] : cases) {
    EXPECT_THROW(VoiceModel::load(dir.path / name), VoiceModelError) << name;
    const auto found = find_voice_model(dir.path / name);
    EXPECT_EQ(found.model, nullptr) << name;
    EXPECT_NE(found.said.find(why), std::string::npos) << found.said;
    EXPECT_NE(found.said.find("utterances are cut by loudness"), std::string::npos) << found.said;
    EXPECT_FALSE(UtteranceCutter(found.model).detects_voice());
  }
  EXPECT_TRUE(UtteranceCutter().detects_voice()) << "the build's model is the default";
}

// Each piece of speech alone between silences: one utterance, from a little before its sound
// (the lead-in) to the closing silence after it.
TEST(UtteranceCutterTest, SpeechOpensAnUtteranceAtItsStartAndClosesItAfterItsEnd) {
  test::TempDir dir{"parlowick-speech-edges"};
  std::vector<std::tuple<std::string, std::vector<std::int16_t>>> cases;
  for (const auto& clip : librivox_clips()) cases.emplace_back(clip.wav.stem().string(), read_wav_16k_mono(clip.wav));
  for (const char* said : {"yes", "okay", "What was your role in the Kubernetes migration?",
                           "My salary target for this job is 85,000 a year plus a bonus."})
    cases.emplace_back(said, espeak_16k(dir.path, "en-us", 160, said));
  for (const auto& [name, speech] : cases) {
    auto audio = silence(1);
    append(audio, speech);
    append(audio, silence(2));
    const auto sound = sound_extent(speech);
    const auto found = utterances_of(audio, voice_model());
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_LE(found[0].start, 1 + sound.start_s + 0.05) << name;
    EXPECT_GE(found[0].start, 1 + sound.start_s - UtteranceCutter::LEAD_IN - 0.15) << name;
    EXPECT_GE(found[0].closed_at, 1 + sound.end_s) << name;
    EXPECT_LE(found[0].closed_at, 1 + sound.end_s + UtteranceCutter::TRAILING_SILENCE + 0.3) << name;
  }
}

// Pauses between sentences end utterances, a short one inside a sentence does not, a click
// opens none, and an endless speaker is cut at the longest utterance.
TEST(UtteranceCutterTest, PausesEndUtterancesAndAnEndlessSpeakerIsCut) {
  test::TempDir dir{"parlowick-speech-pauses"};
  auto audio = silence(1);
  append(audio, espeak_16k(dir.path, "en-us", 160, "What was your role in the Kubernetes migration?"));
  append(audio, silence(1.5));
  append(audio, tone(0.04));  // a click
  append(audio, silence(1));
  const double words_at = seconds(audio);
  append(audio, trimmed(espeak_16k(dir.path, "en-us", 160, "yes")));
  append(audio, silence(0.3));
  append(audio, trimmed(espeak_16k(dir.path, "en-us", 160, "of course")));
  const double words_end = seconds(audio);
  append(audio, silence(2));
  const double endless_at = seconds(audio);
  // The LibriVox clips, each coming in half a second before the last ends, as people talking
  // over each other: about 23 s without a pause.
  std::vector<std::int16_t> endless;
  for (const auto& clip : librivox_clips()) endless = mixed(endless, read_wav_16k_mono(clip.wav), std::max(0.0, seconds(endless) - 0.5));
  append(audio, endless);
  const double endless_end = seconds(audio);
  append(audio, silence(1));
  const auto found = utterances_of(audio, voice_model());
  ASSERT_EQ(found.size(), 4u);
  EXPECT_LT(found[1].start, words_at);
  EXPECT_GT(found[1].end, words_end);
  EXPECT_GE(found[2].start, endless_at - UtteranceCutter::LEAD_IN - 0.05);
  EXPECT_NEAR(found[2].end - found[2].start, UtteranceCutter::MAX_UTTERANCE, 0.05);
  EXPECT_NEAR(found[3].start, found[2].end, 0.25);
  EXPECT_GE(found[3].closed_at, endless_end);
  EXPECT_LE(found[3].closed_at, endless_end + UtteranceCutter::TRAILING_SILENCE + 0.3);
}

// Sounds that keep one loudness and one pitch, after silence and before it: no utterance at
// all, so nothing for the recogniser to find words in, and nobody's speech time. The detector
// takes the onset of a quiet tone at a voice's pitch for speech for a moment: the cutter marks
// that as steady, and it gives no words either.
TEST(UtteranceCutterTest, SteadySoundsOpenNoUtteranceAndGiveNoWords) {
  auto starved = tone(0.7, 0.3, 300);  // a tone whose player starved for a moment
  append(starved, silence(0.08));
  append(starved, tone(0.8, 0.3, 300));
  const std::tuple<const char*, std::vector<std::int16_t>, bool> cases[] = {
      {"440 Hz at -47 dBFS", steady_sound(Steady::tone, 5, -47, 440), true},
      {"440 Hz at -20 dBFS", steady_sound(Steady::tone, 5, -20, 440), true},
      {"300 Hz at -13 dBFS", tone(1.5, 0.3, 300), true},
      {"300 Hz, starved", starved, true},
      {"hum at -47 dBFS", steady_sound(Steady::hum, 5, -47), true},
      {"hum at -30 dBFS", steady_sound(Steady::hum, 5, -30), true},
      {"white noise at -47 dBFS", steady_sound(Steady::white_noise, 5, -47), true},
      {"pink noise at -47 dBFS", steady_sound(Steady::pink_noise, 5, -47), true},
      {"white noise at -20 dBFS", steady_sound(Steady::white_noise, 5, -20), true},
      {"220 Hz at -47 dBFS", steady_sound(Steady::tone, 5, -47, 220), false},
      {"150 Hz at -47 dBFS", steady_sound(Steady::tone, 5, -47, 150), false},
  };
  Recognizer recognizer(test_speech_model());
  for (const auto& [name, sound, opens_none] : cases) {
    auto audio = silence(0.5);
    append(audio, sound);
    append(audio, silence(1));
    if (opens_none) {
      EXPECT_TRUE(utterances_of(audio, voice_model()).empty()) << name;
    } else {
      EXPECT_EQ(steady_utterances(audio, voice_model()), std::vector<bool>{true}) << name;
    }
    double speech = -1;
    EXPECT_TRUE(transcribe(recognizer, audio, &speech).empty()) << name;
    EXPECT_EQ(speech, 0) << name;
  }
}

// The other side's question on a telephone line: its noise comes up as the call connects and
// stays. The line is closed within a second of the question's end, as if the noise were not
// there; by loudness, the noise kept it open until the longest utterance.
TEST(UtteranceCutterTest, AQuestionUnderASteadyNoiseBedIsClosedWithinASecondOfItsEnd) {
  test::TempDir dir{"parlowick-noise-bed"};
  const auto question = espeak_16k(dir.path, "en-us", 160, "What was your role in the Kubernetes migration?");
  const auto sound = sound_extent(question);
  for (auto kind : {Steady::white_noise, Steady::pink_noise, Steady::hum}) {
    const auto bed = mixed({}, steady_sound(kind, 1 + seconds(question) + 20, -47), 1);
    const auto found = utterances_of(mixed(bed, question, 2), voice_model());
    ASSERT_EQ(found.size(), 1u) << static_cast<int>(kind);
    EXPECT_GE(found[0].start, 2 + sound.start_s - UtteranceCutter::LEAD_IN - 0.15) << static_cast<int>(kind);
    EXPECT_GE(found[0].closed_at, 2 + sound.end_s) << static_cast<int>(kind);
    EXPECT_LE(found[0].closed_at, 2 + sound.end_s + 1.0) << static_cast<int>(kind);
  }
}

// Without the voice detector's model (the fallback): speech by loudness, 20 ms windows.
TEST(UtteranceCutterByLoudnessTest, SpeechBetweenPausesBecomesOneUtteranceEach) {
  std::vector<std::int16_t> audio = silence(1);
  append(audio, tone(1));
  append(audio, silence(1));
  append(audio, tone(0.04));  // a click: too short to be speech
  append(audio, silence(1));
  append(audio, tone(0.5));
  append(audio, silence(0.3));  // a short pause stays inside the utterance
  append(audio, tone(0.5));
  append(audio, silence(2));
  append(audio, tone(25));  // an endless speaker is cut at the longest utterance
  const auto found = utterances_of(audio, nullptr);
  ASSERT_EQ(found.size(), 4u);
  // Each starts with its lead-in and ends once the closing silence has passed.
  EXPECT_NEAR(found[0].start, 1.0 - UtteranceCutter::LEAD_IN, 0.03);
  EXPECT_NEAR(found[0].end, 2.0 + UtteranceCutter::TRAILING_SILENCE, 0.05);
  EXPECT_NEAR(found[1].start, 4.04 - UtteranceCutter::LEAD_IN, 0.03);
  EXPECT_NEAR(found[1].end, 5.34 + UtteranceCutter::TRAILING_SILENCE, 0.05);
  EXPECT_NEAR(found[2].end - found[2].start, UtteranceCutter::MAX_UTTERANCE, 0.05);
  EXPECT_NEAR(found[3].end, static_cast<double>(audio.size()) / RECOGNIZER_RATE, 0.03);
}

TEST(UtteranceCutterByLoudnessTest, SteadyBackgroundNoiseIsNotSpeech) {
  std::vector<std::int16_t> audio = tone(5, 0.01, 50);  // a hum above the absolute threshold
  append(audio, tone(1, 0.2));
  append(audio, tone(3, 0.01, 50));
  const auto found = utterances_of(audio, nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].start, 5.0 - UtteranceCutter::LEAD_IN, 0.05);
}

// A recogniser finds words in a steady tone ("in", "i'm"), and loudness opens an utterance on
// it: the cutter marks sound that keeps one loudness; speech, however short, never, by loudness
// or by the voice detector.
TEST(UtteranceCutterByLoudnessTest, ASteadySoundIsMarkedAndSpeechNeverIs) {
  test::TempDir dir{"parlowick-steady"};
  for (const auto& model : {std::shared_ptr<const VoiceModel>(), voice_model()}) {
    for (const auto& clip : librivox_clips()) {
      for (bool steady : steady_utterances(read_wav_16k_mono(clip.wav), model)) EXPECT_FALSE(steady) << clip.wav;
    }
    for (const char* word : {"yes", "no", "okay", "sure", "right", "hmm"}) {
      auto audio = silence(0.5);
      append(audio, espeak_16k(dir.path, "en-us", 160, word));
      append(audio, silence(1));
      EXPECT_EQ(steady_utterances(audio, model), std::vector<bool>{false}) << word << (model ? " (voice detector)" : "");
    }
  }
  // A tone, and one whose player starved for a moment, with their fades and a low hum under them.
  auto starved = tone(0.7, 0.3, 300);
  append(starved, silence(0.08));
  append(starved, tone(0.8, 0.3, 300));
  for (const auto& sound : {tone(1.5, 0.3, 300), starved, tone(4, 0.05, 440)}) {
    auto audio = tone(0.5, 0.002, 50);
    append(audio, sound);
    append(audio, silence(1));
    EXPECT_EQ(steady_utterances(audio, nullptr), std::vector<bool>{true});
  }
}

TEST(RecognizerTest, RecordedSpeechIsTranscribedWithMostOfItsWords) {
  Recognizer recognizer(test_speech_model());
  for (const auto& clip : librivox_clips()) {
    double speech = 0;
    auto audio = read_wav_16k_mono(clip.wav);
    const double length = static_cast<double>(audio.size()) / RECOGNIZER_RATE;
    std::string text;
    for (const auto& u : transcribe(recognizer, audio, &speech)) {
      EXPECT_EQ(u.language, "en");
      text += u.text + " ";
    }
    EXPECT_GE(recall(clip.reference, text), 0.7) << clip.wav << ": " << text;
    EXPECT_GT(speech, 0.5 * length) << clip.wav;
    EXPECT_LE(speech, length) << clip.wav;
  }
}

// A final's words with where they were heard in the stream: they spell its text, none lies
// outside its utterance, and they follow one another, so a clip after a pause is placed after it.
TEST(TranscriberTest, AFinalsWordsAreItsTextTimedWhereTheyWereSpoken) {
  const auto clips = librivox_clips();
  auto audio = silence(1);
  double second_from = 0;
  for (const auto& clip : {clips.front(), clips.back()}) {
    second_from = static_cast<double>(audio.size()) / RECOGNIZER_RATE;
    const auto speech = read_wav_16k_mono(clip.wav);
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(audio.size() + 2 * RECOGNIZER_RATE, 0);
  }
  Recognizer recognizer(test_speech_model(), {.word_times = true});
  const auto heard = transcribe(recognizer, audio);
  ASSERT_GE(heard.size(), 2u);
  double previous_end = 0;
  for (const auto& u : heard) {
    std::string spelled;
    for (const auto& w : u.words) {
      spelled += (spelled.empty() ? "" : " ") + w.text;
      EXPECT_GE(w.start_s, u.start_s) << w.text;
      EXPECT_GE(w.start_s, previous_end - 0.011) << w.text;
      EXPECT_GE(w.end_s, w.start_s) << w.text;
      EXPECT_LE(w.end_s, u.end_s + UtteranceCutter::TRAILING_SILENCE) << w.text;
      previous_end = w.end_s;
    }
    EXPECT_EQ(spelled, u.text);
  }
  // Whisper's word times are good to about a tenth of a second.
  ASSERT_FALSE(heard.back().words.empty());
  EXPECT_GE(heard.back().words.front().start_s, second_from - 0.2);
}

// Speech that stops without the pause that closes an utterance (the client went away): once
// told no more audio comes, the transcriber decodes the rest and closes it.
TEST(TranscriberTest, TheLastUtteranceIsClosedAtTheEndOfTheAudio) {
  const auto clip = librivox_clips().back();
  auto audio = read_wav_16k_mono(clip.wav);
  while (!audio.empty() && std::abs(audio.back()) < 300) audio.pop_back();
  LiveTranscriber transcriber({.model = [](const std::atomic<bool>&) { return test_speech_model(); }});
  constexpr std::size_t CHUNK = RECOGNIZER_RATE / 10;
  for (std::size_t at = 0; at < audio.size(); at += CHUNK)
    ASSERT_TRUE(transcriber.push({audio.begin() + at, audio.begin() + std::min(audio.size(), at + CHUNK)}));
  transcriber.end_of_audio();
  EXPECT_FALSE(transcriber.push(std::vector<std::int16_t>(CHUNK, 0)));
  ASSERT_TRUE(parlowick::test::wait_until([&] { return transcriber.finished(); }, std::chrono::seconds(120)));
  std::string heard, last;
  for (const auto& u : transcriber.take()) {
    heard += u.text + " ";
    last = u.text;
  }
  EXPECT_GE(recall(clip.reference, heard), 0.8) << heard;
  // The clip's last words are in the final that the end of the audio closed.
  const auto words = split_words(clip.reference);
  std::string ending;
  for (std::size_t i = words.size() - std::min<std::size_t>(3, words.size()); i < words.size(); ++i) ending += words[i] + " ";
  EXPECT_GT(recall(ending, last), 0.0) << "the clip ends with \"" << ending << "\"; its last final: " << last;
  EXPECT_GT(transcriber.speech_seconds(), 0.5 * static_cast<double>(audio.size()) / RECOGNIZER_RATE);
}

// The other side's utterance is decoded once its closing silence has begun, and that decode is
// its final when the silence holds until the close. Speech that resumes first makes it void: the
// utterance goes on to hold the words before and after the pause, whether it is closed by
// another silence (decoded ahead again) or by the end of the stream in mid-word.
TEST(TranscriberTest, AnUtteranceDecodedInItsClosingSilenceIsItsFinalUnlessSpeechResumes) {
  const auto clips = librivox_clips();
  const Clip& first = clips[1];  // "he was not an ill disposed young man"
  const auto second = trimmed(read_wav_16k_mono(clips[4].wav));  // "he might even have been made amiable himself"
  struct Case {
    const char* what;
    std::vector<std::int16_t> then;  // after the first clip and a pause (its own quiet end and 0.1 s)
    std::string then_said;
    bool closed_by_silence;
    std::size_t decodes_ahead;
  };
  // "he might even have", ending in mid-word.
  const std::vector<std::int16_t> cut_short(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(1.3 * RECOGNIZER_RATE));
  const Case cases[] = {
      {"silence that holds", {}, "", true, 1},
      {"speech that resumes and pauses", second, clips[4].reference, true, 2},
      {"speech that resumes until the stream ends", cut_short, "he might even", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto audio = silence(0.5);
    append(audio, trimmed(read_wav_16k_mono(first.wav)));
    if (!c.then.empty()) {
      append(audio, silence(0.1));
      append(audio, c.then);
    }
    if (c.closed_by_silence) append(audio, silence(1.5));
    Recognizer recognizer(test_speech_model(), {.word_times = true});
    StreamDecoder decoder(recognizer, /*decode_ahead=*/true), plain(recognizer);
    auto finals_of = [&](StreamDecoder& d) {
      std::vector<Utterance> finals;
      for (std::size_t at = 0; at < audio.size(); at += 1600)
        for (auto& u : d.feed(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at))))
          finals.push_back(std::move(u));
      for (auto& u : d.finish()) finals.push_back(std::move(u));
      return finals;
    };
    const auto finals = finals_of(decoder), decoded_at_the_close = finals_of(plain);

    // One utterance each time: the pause is shorter than the silence that closes one.
    ASSERT_EQ(finals.size(), 1u);
    const Utterance& heard = finals[0];
    // The decode ahead heard the rest of the closing silence as the close does.
    ASSERT_EQ(decoded_at_the_close.size(), 1u);
    EXPECT_EQ(heard.text, decoded_at_the_close[0].text);
    EXPECT_EQ(heard.words.size(), decoded_at_the_close[0].words.size());
    EXPECT_EQ(heard.decoded_ahead, c.closed_by_silence) << "the closing silence's decode is the final";
    EXPECT_EQ(decoder.decodes_ahead(), c.decodes_ahead) << "one in each pause that reached PAUSE_SILENCE";
    EXPECT_GE(recall(first.reference, heard.text), 0.7) << heard.text;
    if (!c.then.empty()) EXPECT_GE(recall(c.then_said, heard.text), 0.6) << "the words after the pause: " << heard.text;
    std::string spelled;
    for (const auto& w : heard.words) spelled += (spelled.empty() ? "" : " ") + w.text;
    EXPECT_EQ(spelled, heard.text);
    ASSERT_FALSE(heard.words.empty());
    EXPECT_GE(heard.words.front().start_s, heard.start_s);
  }
}

// A model that cannot be had leaves the transcriber with the reason and no words; one that is
// still on its way is waited for, and a transcriber ended meanwhile ends its wait.
TEST(TranscriberTest, AMissingModelIsToldAndAPendingOneWaitedForUntilTheEnd) {
  LiveTranscriber missing({.model = [](const std::atomic<bool>&) -> std::shared_ptr<const SpeechModel> {
    throw RecognizerError("the speech model is not available");
  }});
  ASSERT_TRUE(parlowick::test::wait_until([&] { return missing.failure().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(*missing.failure(), "the speech model is not available");
  EXPECT_FALSE(missing.push(silence(0.1)));
  std::atomic<bool> waiting = false;
  {
    LiveTranscriber pending({.model = [&](const std::atomic<bool>& cancel) -> std::shared_ptr<const SpeechModel> {
      waiting = true;
      while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return nullptr;
    }});
    EXPECT_TRUE(pending.push(silence(0.1)));
    ASSERT_TRUE(parlowick::test::wait_until([&] { return waiting.load(); }, std::chrono::seconds(10)));
  }  // joins: the wait saw the cancel
  EXPECT_THROW(SpeechModel{"/nonexistent/model.bin"}, RecognizerError);
}

// Silence, and sound too faint to be anyone's speech, give no words (Whisper would make up
// "Thank you." for them).
TEST(RecognizerTest, SilenceGivesNoWords) {
  Recognizer recognizer(test_speech_model());
  for (const auto& sound : {silence(3), tone(3, 0.0005, 440)}) {
    recognizer.begin();
    recognizer.feed(sound);
    EXPECT_EQ(recognizer.end(), "");
  }
}

// Live sessions decode on several threads at once, each with its own state of one shared model.
TEST(RecognizerTest, DecodersOfOneModelRunOnSeveralThreadsAtOnce) {
  auto speech = read_wav_16k_mono(librivox_clips().front().wav);
  speech.resize(std::min<std::size_t>(speech.size(), 3 * RECOGNIZER_RATE));
  std::vector<std::string> heard(4);
  std::vector<std::thread> threads;
  for (auto& text : heard) {
    threads.emplace_back([&speech, &text] {
      Recognizer recognizer(test_speech_model());
      recognizer.begin();
      recognizer.feed(speech);
      text = recognizer.end();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(heard[0].empty());
  for (const auto& text : heard) EXPECT_EQ(text, heard[0]);
}

// Whisper's loops (base said LibriVox's first clip twice, a flite question three and a half times)
// are kept once; speech that repeats a word or two is left as it is.
TEST(RecognizerTest, AStretchSaidOverAgainAtOnceIsKeptOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"Describe a conflict with a colleague and how you resolve it. Describe a conflict with a colleague and how you "
       "resolve it. Describe a conflict with a colleague and how you resolve it. Describe a conflict",
       "Describe a conflict with a colleague and how you resolve it."},
      {"And Mr. John Dashwood had then leisure. And Mr. John Dashwood had then leisure.",
       "And Mr. John Dashwood had then leisure."},
      {"Tell me about it. Tell me about it. So what happened?", "Tell me about it. So what happened?"},
      {"I'm just kidding, I'm just kidding, I'm just kidding, I'm just kidding. He must", "I'm just kidding, He must"},
      {"No, no, no, I said no.", "No, no, no, I said no."},
      {"I think I think we can do it.", "I think I think we can do it."},
      {"We went there and then we went home.", "We went there and then we went home."},
      {"", ""},
  };
  for (const auto& [heard, kept] : cases) {
    EXPECT_EQ(without_repeats(heard), kept) << heard;
    const auto drop = repeated_words(split_at_spaces(heard));
    EXPECT_EQ(drop.size(), split_at_spaces(heard).size());
    EXPECT_EQ(static_cast<std::size_t>(std::count(drop.begin(), drop.end(), false)), split_at_spaces(kept).size());
  }
}

// A process confined to some cores (taskset, a container's cpuset) decodes on that many threads.
TEST(RecognizerTest, DecodesSpreadOverTheCoresTheThreadMayRunOnAtMostFour) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, cores.size()}) {
    if (n > cores.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cores[i], &some);
    int threads = 0;
    // On a thread of its own, so that the test's thread keeps its cores.
    std::thread([&] {
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      threads = decode_threads();
    }).join();
    EXPECT_EQ(threads, static_cast<int>(std::min<std::size_t>(n, 4))) << n << " cores";
  }
}

// Each utterance in its own language when the language is left to the recogniser, and the
// chosen one otherwise; codes the app offers map onto Whisper's, and one it does not know is
// refused. (How well each language is heard is tip_bench's to measure, on a larger model.)
TEST(RecognizerTest, TheLanguageIsDetectedOrChosen) {
  test::TempDir dir{"parlowick-languages"};
  struct Case {
    const char* voice;
    const char* text;
    const char* code;
  };
  const Case cases[] = {{"fr", "Bonjour. Pouvez-vous me parler de votre dernier projet?", "fr"},
                        {"de", "Guten Tag. Erzählen Sie mir bitte von Ihrem letzten Projekt.", "de"},
                        {"es", "Buenos días. ¿Puede hablarme de su último proyecto?", "es"}};
  for (const auto& c : cases) {
    const auto audio = espeak_16k(dir.path, c.voice, 130, c.text);
    Recognizer chosen(test_speech_model(), {.language = c.code});
    chosen.begin();
    chosen.feed(audio);
    const auto text = chosen.end();
    EXPECT_EQ(chosen.language(), c.code);
    EXPECT_GE(recall(c.text, text), 0.25) << c.voice << ": " << text;
  }
  // Detected: French, and English read aloud.
  Recognizer detecting(test_speech_model(), {.language = "auto"});
  detecting.begin();
  detecting.feed(espeak_16k(dir.path, "fr", 130, cases[0].text));
  EXPECT_FALSE(detecting.end().empty());
  EXPECT_EQ(detecting.language(), "fr");
  detecting.begin();
  detecting.feed(read_wav_16k_mono(librivox_clips().front().wav));
  EXPECT_FALSE(detecting.end().empty());
  EXPECT_EQ(detecting.language(), "en");

  EXPECT_EQ(whisper_language("multi"), "auto");
  EXPECT_EQ(whisper_language("nl-BE"), "nl");
  EXPECT_EQ(whisper_language("zh-HK"), "zh");
  EXPECT_EQ(whisper_language("fr"), "fr");
  EXPECT_EQ(whisper_language("tlh"), std::nullopt);
  EXPECT_EQ(language_name("fr"), "French");
}

// Words of the final results.
int word_count(const std::vector<Utterance>& utterances) {
  int n = 0;
  for (const auto& u : utterances)
    n += static_cast<int>(split_words(u.text).size());
  return n;
}

TEST(RecordingTest, BothChannelsOfACompressedRecordingAreTranscribedInSpokenOrder) {
  test::TempDir dir{"parlowick-recording"};
  const auto clips = librivox_clips();
  // The microphone speaks first; the other side answers after it on the right channel.
  const auto you = read_wav_16k_mono(clips[1].wav);
  auto them = silence(static_cast<double>(you.size()) / RECOGNIZER_RATE + 1.5);
  append(them, read_wav_16k_mono(clips[4].wav));
  const auto wav = dir.path / "session.wav";
  write_stereo_wav(wav, you, them);
  const auto ogg = dir.path / "session.ogg";
  compress_as_uploaded(wav, ogg);

  std::vector<pid_t> seen;
  auto heard = transcribe_recording(ogg, [&](pid_t pid) {
    seen.push_back(pid);
    return true;
  }, test_speech_model());
  ASSERT_GE(heard.turns.size(), 2u);
  std::string mine, theirs;
  bool switched = false;
  for (const auto& t : heard.turns) {
    if (t.speaker == "Them") switched = true;
    EXPECT_EQ(t.speaker, switched ? "Them" : "You") << "the turns are out of order";
    (t.speaker == "You" ? mine : theirs) += t.text + " ";
  }
  EXPECT_GE(recall(clips[1].reference, mine), 0.5) << mine;
  EXPECT_GE(recall(clips[4].reference, theirs), 0.5) << theirs;
  EXPECT_NEAR(heard.seconds, static_cast<double>(them.size()) / RECOGNIZER_RATE, 0.1);
  EXPECT_GT(heard.time.you, 1.5);
  EXPECT_GT(heard.time.others, 1.5);
  ASSERT_EQ(seen.size(), 2u);  // ffmpeg adopted, then released once reaped
  EXPECT_GT(seen[0], 0);
  EXPECT_EQ(seen[1], -1);

  EXPECT_THROW(transcribe_recording(dir.path / "missing.ogg", [](pid_t) { return true; }, test_speech_model()), RecordingError);
  // Its owner stopping: the transcription is abandoned and ffmpeg reaped.
  EXPECT_THROW(transcribe_recording(ogg, [](pid_t pid) { return pid < 0; }, test_speech_model()), RecordingError);
}

TEST(RecordingTest, TheOtherSidesEchoInACompressedRecordingIsNotTranscribedAsTheUser) {
  test::TempDir dir{"parlowick-recording-echo"};
  // Laptop speakers: the other side asks, the microphone hears it 6 dB down and 50 ms late;
  // then the user answers.
  std::vector<std::int16_t> them;
  for (const char* line : {"What are your salary expectations for this job?", "Tell me about a difficult project.",
                           "Why do you want to work for our company?"}) {
    append(them, espeak_16k(dir.path, "en-us", 160, line));
    append(them, silence(0.5));
  }
  const auto clip = librivox_clips()[0];
  // What "You" says in the recording, with the echo in the microphone or, on a headset, without.
  auto you_say = [&](bool speakers) {
    auto you = speakers ? with_echo({}, them, -6, 50) : silence(static_cast<double>(them.size()) / RECOGNIZER_RATE);
    append(you, silence(0.5));
    append(you, read_wav_16k_mono(clip.wav));
    auto other = them;
    other.resize(you.size(), 0);
    const auto wav = dir.path / "session.wav", ogg = dir.path / "session.ogg";
    write_stereo_wav(wav, you, other);
    compress_as_uploaded(wav, ogg);
    std::string mine;
    for (const auto& t : transcribe_recording(ogg, [](pid_t) { return true; }, test_speech_model()).turns)
      if (t.speaker == "You") mine += t.text + " ";
    return mine;
  };
  Recognizer recognizer(test_speech_model());
  ASSERT_GE(word_count(transcribe(recognizer, with_echo({}, them, -6, 50))), 10)
      << "the echo alone must be heard as words for this to show anything";
  const std::string over_speakers = you_say(true), on_a_headset = you_say(false);
  // A word or two may differ: what the recogniser heard before the answer shapes how it hears it.
  EXPECT_LE(split_words(over_speakers).size(), split_words(on_a_headset).size() + 2)
      << over_speakers << "\non a headset: " << on_a_headset;
  EXPECT_GE(recall(clip.reference, over_speakers), 0.5) << over_speakers;
}

// ---- Echo

TEST(EchoTest, TheOtherSidesVoiceInTheMicrophoneIsNotTranscribed) {
  const auto clips = librivox_clips();
  // Laptop speakers: the microphone hears only the other side, 6 dB down and 50 ms late.
  const auto them = clips_in_a_row(clips, true);
  const auto echo = with_echo({}, them, -6, 50);
  Recognizer recognizer(test_speech_model());
  const int echoed = word_count(transcribe(recognizer, echo));
  ASSERT_GE(echoed, 40) << "the echo alone must be heard as words for this to show anything";

  // As a live session hands them over: 100 ms of each side at a time, the system audio's
  // capture running 600 ms behind the microphone's.
  EchoCanceller canceller;
  StreamDecoder decoder(recognizer);
  int heard = 0;
  constexpr std::size_t behind = 6 * 1600;
  for (std::size_t at = 0; at < echo.size() + behind; at += 1600) {
    if (at < echo.size())
      heard += word_count(decoder.feed(canceller.microphone({echo.data() + at, std::min<std::size_t>(1600, echo.size() - at)})));
    if (at >= behind && at - behind < them.size()) {
      const std::size_t from = at - behind;
      heard += word_count(decoder.feed(canceller.system_audio({them.data() + from, std::min<std::size_t>(1600, them.size() - from)})));
    }
  }
  heard += word_count(decoder.feed(canceller.finish()));
  heard += word_count(decoder.finish());
  EXPECT_LE(heard, echoed / 5) << "of " << echoed << " echoed words";
}

TEST(EchoTest, EveryMicrophoneSampleComesOutOnceInOrderWhateverTheSystemAudioDoes) {
  struct Case {
    const char* name;
    std::size_t system_chunks;  // the microphone sends 30
    int system_late;            // chunks by which the system audio trails the microphone
    bool silent;                // the system audio is silence, else a quiet hum the microphone does not hear
  };
  // Speech on the microphone; odd chunk sizes, so that the canceller's frames straddle them.
  const auto mic = read_wav_16k_mono(librivox_clips()[1].wav);
  const std::size_t chunk = mic.size() / 30;
  const auto hum = tone(static_cast<double>(chunk) / RECOGNIZER_RATE, 0.05, 50);
  const std::vector<std::int16_t> silence(chunk, 0);
  for (const bool compressed : {false, true})
  for (const Case c : {Case{"in step", 30, 0, false}, Case{"late", 30, 3, false}, Case{"stops early", 10, 0, false},
                       Case{"never comes", 0, 0, false}, Case{"longer", 40, 0, false}, Case{"silent", 30, 0, true}}) {
    SCOPED_TRACE(compressed ? "compressed" : "live");
    EchoCanceller canceller(compressed);
    std::vector<std::int16_t> out;
    auto take = [&](std::vector<std::int16_t> ready) { out.insert(out.end(), ready.begin(), ready.end()); };
    std::size_t system_sent = 0;
    for (std::size_t k = 0; k < 40; ++k) {
      if (k < 30) take(canceller.microphone({mic.data() + k * chunk, k < 29 ? chunk : mic.size() - k * chunk}));
      if (k >= static_cast<std::size_t>(c.system_late) && system_sent < c.system_chunks) {
        take(canceller.system_audio(c.silent ? silence : hum));
        ++system_sent;
      }
    }
    take(canceller.finish());
    ASSERT_EQ(out.size(), mic.size()) << c.name;
    const std::size_t late = EchoCanceller::LATENCY;  // the residual suppressor's window
    if (c.silent || c.system_chunks == 0) {
      // Nothing plays, so nothing can echo: the microphone comes through untouched.
      const auto differs = std::mismatch(mic.begin(), mic.end() - late, out.begin() + late).first;
      EXPECT_EQ(differs, mic.end() - late) << c.name << ": differs from sample " << differs - mic.begin() << " of " << mic.size();
      continue;
    }
    // Nothing the microphone hears plays: the speech comes through, in order, and not to the
    // bit (the suppressor smooths the spectrum).
    double both = 0, in = 0, through = 0;
    for (std::size_t i = 0; i + late < mic.size(); ++i) {
      const double later = out[i + late];
      both += mic[i] * later;
      in += static_cast<double>(mic[i]) * mic[i];
      through += later * later;
    }
    EXPECT_GT(both / std::sqrt(in * through), 0.7) << c.name;
  }
}

TEST(EchoTest, OnAHeadsetTheUsersSpeechComesThroughUntouchedWhileTheOtherSideSpeaks) {
  // No echo: the microphone hears the user alone, while the system audio plays the other side.
  const auto clips = librivox_clips();
  const auto mic = read_wav_16k_mono(clips[0].wav), them = read_wav_16k_mono(clips[3].wav);
  EchoCanceller canceller;
  std::vector<std::int16_t> out;
  auto take = [&](std::vector<std::int16_t> ready) { out.insert(out.end(), ready.begin(), ready.end()); };
  for (std::size_t at = 0; at < mic.size(); at += 1600) {
    take(canceller.microphone({mic.data() + at, std::min<std::size_t>(1600, mic.size() - at)}));
    if (at < them.size()) take(canceller.system_audio({them.data() + at, std::min<std::size_t>(1600, them.size() - at)}));
  }
  take(canceller.finish());
  ASSERT_EQ(out.size(), mic.size());
  const std::size_t late = EchoCanceller::LATENCY;
  const auto differs = std::mismatch(mic.begin(), mic.end() - late, out.begin() + late).first;
  EXPECT_EQ(differs, mic.end() - late) << "differs from sample " << differs - mic.begin() << " of " << mic.size();
}

// The user's final "what about salary" (what 1.10-1.30 s, about 1.30-1.60, salary 2.00-2.50)
// against what the other side's transcriber gave, in its order.
TEST(EchoTest, TheOtherSidesWordsAreTakenOutOfTheUsersWhereTheyWereSaidAtThatMoment) {
  struct Said {
    std::vector<TimedWord> words;
  };
  struct Case {
    const char* what;
    std::vector<Said> said;
    double delay_s;
    const char* left;  // "" when nothing is
  };
  const Case cases[] = {
      {"the same word at the same moment", {{{{"what", 1.08, 1.27}}}}, 0, "about salary"},
      {"... one echo delay earlier", {{{{"what", 0.60, 0.80}}}}, 0.5, "about salary"},
      {"... but without the delay", {{{{"what", 0.60, 0.80}}}}, 0, "what about salary"},
      {"the same word half a second apart", {{{{"salary", 1.40, 1.90}}}}, 0, "what about salary"},
      {"another word at that moment", {{{{"watt", 1.10, 1.30}}}}, 0, "what about salary"},
      {"every word", {{{{"what", 1.1, 1.3}, {"about", 1.3, 1.6}, {"salary", 2.0, 2.5}}}}, 0, ""},
      {"the same word in another case, with punctuation", {{{{"What,", 1.1, 1.3}}}}, 0, "about salary"},
      {"a word a minute older than the other side's latest",
       {{{{"what", 1.1, 1.3}}}, {{{"later", 62, 63}}}}, 0, "what about salary"},
  };
  for (const auto& c : cases) {
    EchoedWords echoed;
    for (const auto& said : c.said) {
      Utterance u{.words = said.words};
      for (const auto& w : said.words) u.text += (u.text.empty() ? "" : " ") + w.text;
      echoed.heard_from_them(u);
    }
    Utterance mine{.text = "what about salary", .words = {{"what", 1.1, 1.3}, {"about", 1.3, 1.6}, {"salary", 2.0, 2.5}}};
    EXPECT_EQ(echoed.take_out(mine, c.delay_s), *c.left != '\0') << c.what;
    EXPECT_EQ(mine.text, c.left) << c.what;
    EXPECT_EQ(mine.words.size(), split_words(c.left).size()) << c.what;
  }
}

TEST(EchoTest, TheEchoIsFoundWhereverItFallsInTheTwoStreams) {
  struct Case {
    const char* name;
    int system_audio_late_ms;  // its capture started this much after the microphone's (negative: before)
    int expected_ms;           // where the echo falls: the speakers' 50 ms, plus that
  };
  const auto clips = librivox_clips();
  const auto them = clips_in_a_row({clips.begin(), clips.begin() + 2}, false);
  const auto echo = with_echo({}, them, -6, 50);
  for (const Case c : {Case{"together", 0, 50}, Case{"system audio late", 300, 350},
                       Case{"system audio early", -200, -150}, Case{"system audio very late", 700, 750}}) {
    std::vector<std::int16_t> system;
    if (c.system_audio_late_ms < 0) system.assign(static_cast<std::size_t>(-16 * c.system_audio_late_ms), 0);
    system.insert(system.end(), them.begin() + std::max(0, 16 * c.system_audio_late_ms), them.end());
    EchoCanceller canceller;
    for (std::size_t at = 0; at < echo.size(); at += 1600) {
      canceller.microphone({echo.data() + at, std::min<std::size_t>(1600, echo.size() - at)});
      if (at < system.size()) canceller.system_audio({system.data() + at, std::min<std::size_t>(1600, system.size() - at)});
    }
    // Where the filter learns it: from LEAD before the delay found to TAIL - LEAD after.
    const std::int64_t where = 16 * c.expected_ms - canceller.echo_delay();
    EXPECT_GE(where, -EchoCanceller::LEAD) << c.name;
    EXPECT_LE(where, EchoCanceller::TAIL - EchoCanceller::LEAD) << c.name;
  }
}

// ---- Tips

TEST(TipTest, SingleRules) {
  const std::string context = "Led the migration of our billing system to Kubernetes. Built dashboards in Grafana.";
  const std::string resume = "Senior engineer. Tuned PostgreSQL databases for a payments company";
  struct QuestionCase {
    std::string heard;
    std::optional<std::string> tip;
  };
  const QuestionCase questions[] = {
      {"how did you handle the kubernetes migration",
       "[kubernetes, migration] → Mention: Led the migration of our billing system to Kubernetes."},
      {"so tell me how you tuned databases", "[tuned, databases] → Mention: Tuned PostgreSQL databases for a payments company."},
      // Other forms of the written words, each stem named once.
      {"how do you tune a database and which database", "[tune, database] → Mention: Tuned PostgreSQL databases for a payments company."},
      {"what is your favourite colour",
       "[favourite, colour] → Answer with one concrete example: the situation, what you did, and the result."},
      {"i worked on kubernetes last year", std::nullopt},  // not a question, one topic word in a longer line
      {"what do you think", std::nullopt},                  // no topic to point at
      // Not heard as a question (its opening misheard), but two topic words of one sentence.
      {"walk the billing migration",
       "[billing, migration] → Mention: Led the migration of our billing system to Kubernetes."},
  };
  for (const auto& c : questions) {
    const auto tip = is_question(c.heard) ? question_tip(c.heard, context, resume) : topic_tip(c.heard, context, resume);
    EXPECT_EQ(tip, c.tip) << c.heard;
  }

  EXPECT_EQ(pace_tip(100, 30), "You are speaking at about 200 words per minute. Slow down and pause between points.");
  EXPECT_EQ(pace_tip(50, 30),
            "You are speaking at about 100 words per minute. Pick up the pace a little and keep your sentences short.");
  EXPECT_EQ(pace_tip(75, 30), std::nullopt);   // 150
  EXPECT_EQ(pace_tip(65, 30), std::nullopt);   // 130, the band's edge
  EXPECT_EQ(pace_tip(87, 30), std::nullopt);   // 174
  EXPECT_TRUE(pace_tip(88, 30));                // 176

  const auto counts = count_fillers(split_words("um so like you know I uh um did it like you know"));
  EXPECT_EQ(counts, (std::vector<int>{2, 1, 2, 2}));
  EXPECT_EQ(filler_tip(counts, 13), "You said \"um\" 2 times, \"uh\" 1 time, \"like\" 2 times and \"you know\" 2 times. "
                                    "Pause silently instead of filling the gap.");
  EXPECT_EQ(filler_tip({3, 0, 0, 0}, 10), std::nullopt);   // fewer than 4
  EXPECT_EQ(filler_tip({4, 0, 0, 0}, 200), std::nullopt);  // 2 % of the words
  EXPECT_EQ(filler_tip({4, 0, 0, 0}, 100), "You said \"um\" 4 times. Pause silently instead of filling the gap.");

  EXPECT_EQ(monologue_tip(90), std::nullopt);
  EXPECT_EQ(monologue_tip(125), "You have been talking for about 2 minutes without a pause. Wrap up your point and let "
                                "the other person respond.");
}

TEST(TipTest, QuestionsAndRequestsAreToldFromStatements) {
  const std::pair<const char*, bool> cases[] = {
      {"what is your greatest weakness", true},
      {"okay so what about you", true},  // after a short lead-in
      {"tell me about yourself", true},
      {"tell us how you did it", true},
      {"can you start in march", true},
      {"and tell me", true},
      {"tell us to be rather cold hearted", false},  // an instruction passed on, not a request
      {"they tell me to wait", false},
      {"the weather is nice", false},
      {"i think so what", false},  // the question word comes too late
      {"that's what my last question thank you for your time", false},  // a question word that starts a statement
      {"this is how we work here", false},
      {"so is it remote", true},
  };
  for (const auto& [heard, question] : cases) EXPECT_EQ(is_question(heard), question) << heard;
}

TEST(TipTest, ATieOfTopicWordsGoesToTheSentenceThatSharesMoreOfTheQuestion) {
  const std::string context = "My salary target for this job is 85,000 a year. I left my last job because the office closed.";
  const std::pair<const char*, const char*> cases[] = {
      // "job" is in both; "last" is in the second alone.
      {"why did you quit your last job", "[job] → Mention: I left my last job because the office closed."},
      // "leave" meets "left": no tie.
      {"why did you leave this job", "[leave, job] → Mention: I left my last job because the office closed."},
      // "this" is in the first alone.
      {"what do you expect from this job", "[job] → Mention: My salary target for this job is 85,000 a year."},
      // "job" alone, an interview word, and nothing else shared: no sentence is named.
      {"tell me about the job", "[job] → Answer with one concrete example: the situation, what you did, and the result."},
  };
  for (const auto& [heard, tip] : cases) {
    ASSERT_TRUE(is_question(heard)) << heard;
    EXPECT_EQ(question_tip(heard, context, ""), tip) << heard;
  }
}

TEST(TipTest, AnInterviewWordAloneNamesASentenceOnlyBesideAnotherWordOfTheLine) {
  const std::string context = "My greatest weakness is that I take on too much work myself. I moved our team to Kubernetes.";
  struct Case {
    std::string heard;
    std::optional<std::string> tip;
  };
  const Case cases[] = {
      {"why do you want to work for our company",
       "[work, company] → Answer with one concrete example: the situation, what you did, and the result."},
      {"how much work do you take on", "[work] → Mention: My greatest weakness is that I take on too much work myself."},
      {"is the work remote", std::nullopt},  // a short line, no question: its one word is an interview word
      {"what about the kubernetes work", "[kubernetes, work] → Mention: I moved our team to Kubernetes."},
  };
  for (const auto& c : cases) {
    TipRules rules(context, "");
    EXPECT_EQ(rules.on_final("Them", c.heard, 0, 2), c.tip) << c.heard;
  }
}

TEST(TipTest, AShortLineThatIsNoQuestionNeedsJustOneTopicWordThatOneSentenceAloneHolds) {
  const std::string context = "Led the payments team through a ledger migration. Moved the team to Kubernetes. "
                              "Built dashboards in Grafana.";
  const std::string resume = "Tuned PostgreSQL databases";
  struct Case {
    std::string heard;
    std::optional<std::string> tip;
  };
  const Case cases[] = {
      // A question whose opening was misheard: its one topic word names its sentence.
      {"older grafana", "[grafana] → Mention: Built dashboards in Grafana."},
      {"it's ledgers with bogus", "[ledgers] → Mention: Led the payments team through a ledger migration."},
      {"and the postgresql", "[postgresql] → Mention: Tuned PostgreSQL databases."},
      // Two words of one sentence, one of them shared: that sentence.
      {"the team on kubernetes", "[team, kubernetes] → Mention: Moved the team to Kubernetes."},
      // Which sentence is meant is not clear: a word two sentences hold, or words of two.
      {"it's the team", std::nullopt},
      {"grafana and postgresql", std::nullopt},
      {"the weather was lovely", std::nullopt},
      // One such word in a line of SHORT_LINE_WORDS words, and in a longer one: a passing mention.
      {"so the grafana part then", "[grafana] → Mention: Built dashboards in Grafana."},
      {"so the grafana part back then", std::nullopt},
      {"we had a new ledger at the bank", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(is_question(c.heard)) << c.heard;
    EXPECT_EQ(topic_tip(c.heard, context, resume), c.tip) << c.heard;
    // The session's rules give the other side's line the same tip.
    TipRules rules(context, resume);
    EXPECT_EQ(rules.on_final("Them", c.heard, 0, 2), c.tip) << c.heard;
  }
}

// A question in another language names its topics, not its articles and pronouns: the
// sentence that shares "vous" and "votre" with it is not the one it asks about.
TEST(TipTest, AQuestionInAnotherLanguageMeetsTheSentenceOfItsTopics) {
  const std::string context =
      "Vous trouverez votre bureau au deuxième étage.\n"
      "J'ai dirigé la migration vers Kubernetes de notre plateforme de facturation.";
  const auto tip = question_tip("Pouvez-vous me parler de votre migration vers Kubernetes?", context, "");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->rfind("[migration, kubernetes] → Mention: J'ai dirigé la migration", 0), 0u) << *tip;
  EXPECT_TRUE(is_question("¿Puede hablarme de su último proyecto?"));
}

TEST(TipTest, WordFormsMeetAtTheirStem) {
  const std::pair<const char*, const char*> same[] = {
      {"deadlines", "deadline"}, {"resolved", "resolve"},   {"programming", "program"}, {"planned", "plan"},
      {"companies", "company"},  {"processes", "process"}, {"willing", "will"},         {"yourself", "myself"},
      {"left", "leave"},         {"led", "leading"},       {"built", "builds"},         {"spent", "spending"}};
  for (const auto& [a, b] : same) EXPECT_EQ(stem(a), stem(b)) << a << " " << b;
  const std::pair<const char*, const char*> different[] = {
      {"status", "stat"}, {"analysis", "analyst"}, {"class", "clas"}, {"led", "left"}, {"lead", "leave"}};
  for (const auto& [a, b] : different) EXPECT_NE(stem(a), stem(b)) << a << " " << b;
}

TEST(TipTest, APracticeAnswerGetsTheFirstTipThatApplies) {
  const std::string resume = "Led the billing platform migration to Kubernetes at Acme.";
  const std::string example = "when our billing platform failed every night i moved it to kubernetes and so we cut "
                              "the failures to zero";
  struct Case {
    const char* name;
    std::string answer;
    double seconds;
    std::string resume;
    const char* starts;
  };
  const Case cases[] = {
      {"nothing heard", "", 40, resume, "I could not make out your answer."},
      {"short", example, 12, resume, "That answer took 12 seconds. Add one concrete example"},
      {"long", example, 200, resume, "That answer took about 3 minutes. Aim for two"},
      {"fillers", "um so um i uh like um moved the billing platform uh to kubernetes", 40, resume, "You said \"um\" 3 times"},
      {"résumé unused", "i fixed a flaky test suite at my last job and so the team shipped faster", 40, resume,
       "[led, billing, platform] → Tie your answer to your résumé"},
      {"no result", "i moved the billing platform to kubernetes with the team over a quarter", 40, resume,
       "End on the result"},
      {"no résumé to use", example, 40, "", "Good answer: 40 seconds"},
      {"good", example, 40, resume, "Good answer: 40 seconds, an example and its result."},
  };
  for (const auto& c : cases) {
    const std::string tip = answer_tip(c.answer, c.seconds, c.resume);
    EXPECT_EQ(tip.rfind(c.starts, 0), 0u) << c.name << ": " << tip;
  }
}

TEST(TipTest, TheSessionsRulesFireOnTheirSignalsAndAtMostEveryTwentySeconds) {
  TipRules rules("Kubernetes migration", "");
  // A question, then another 10 s later: the second is held back.
  EXPECT_TRUE(rules.on_final("Them", "how did the kubernetes migration go", 0, 3));
  EXPECT_FALSE(rules.on_final("Them", "what about the kubernetes migration", 10, 13));
  EXPECT_TRUE(rules.on_final("Them", "what about the kubernetes migration", 20, 23.5));

  // A monologue: 10-second utterances with 1-second pauses; the tip comes once it passes 90 s.
  TipRules talk("", "");
  const std::string ten_seconds_of_words = "we shipped the new service and it went well for our team in the end ok";  // 16
  std::vector<double> tipped_at;
  for (double start = 0; start < 200; start += 11) {
    auto tip = talk.on_final("You", ten_seconds_of_words, start, start + 10);
    if (tip && tip->find("talking for") != std::string::npos) tipped_at.push_back(start + 10);
  }
  ASSERT_EQ(tipped_at.size(), 1u) << "once per stretch of talk";
  EXPECT_NEAR(tipped_at[0], 98, 1e-9);

  // Talk at 96 words per minute (16 words in 10 s): the slow-pace tip, after enough speech.
  TipRules slow("", "");
  std::optional<std::string> pace;
  double when = 0;
  for (double start = 0; start < 60 && !pace; start += 13) {
    pace = slow.on_final("You", ten_seconds_of_words, start, start + 10);
    when = start + 10;
  }
  ASSERT_TRUE(pace);
  EXPECT_NE(pace->find("about 96 words per minute"), std::string::npos) << *pace;
  EXPECT_NEAR(when, 23, 1e-9);  // 20 s of speech and 32 words by then

  // Fillers pile up across utterances until they make a tip.
  TipRules fillers("", "");
  EXPECT_FALSE(fillers.on_final("You", "um i think uh it was fine", 0, 2));
  EXPECT_EQ(fillers.on_final("You", "like um the uh numbers", 4, 6),
            "You said \"um\" 2 times, \"uh\" 2 times and \"like\" 1 time. Pause silently instead of filling the gap.");
  // The other side speaking ends the user's stretch of talk.
  TipRules turns("", "");
  for (double start = 0; start < 200; start += 11) {
    EXPECT_FALSE(turns.on_final("You", "yes that is right and we did ship it on time", start, start + 4));
    EXPECT_FALSE(turns.on_final("Them", "okay good", start + 5, start + 6));
  }
}

// ---- Scores

std::string words(int n, const std::string& word = "x") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(ScoreTest, FormulasOnSmallTranscripts) {
  struct Case {
    const char* name;
    std::string transcript;
    std::string context;
    std::optional<SpeechTime> time;
    std::optional<Scores> expected;
  };
  const std::string answer150 = "first the project went well because " + words(144);
  const std::string answer200 = "first the project went well because " + words(194);
  const Case cases[] = {
      {"in the pace band, balanced, on topic, structured", "Them: tell me about the project\nYou: " + answer150, "",
       SpeechTime{60, 60}, Scores{100, 100, 100, 100, 100}},
      // 200 wpm: pace 100 - 2 x 25 = 50; 80 % of the talk: balance 100 - 200 x 0.1 = 80.
      {"fast and one-sided", "Them: tell me about the project\nYou: " + answer200, "", SpeechTime{60, 15},
       Scores{91, 75, 88, 100, 100}},
      // 2 fillers in 20 words: 10 per 100, filler score 0; no timing: the share is by words (all).
      {"fillers, untimed, short and unstructured", "You: um um " + words(18), "", std::nullopt,
       Scores{19, 0, 24, std::nullopt, 33}},
      // One of four context terms: overlap 0.25, relevance 50.
      {"relevance from the context", "You: i moved billing", "kubernetes grafana billing migration", std::nullopt,
       Scores{55, 100, 64, 50, 5}},
      // Consecutive lines of one speaker are one answer.
      {"an answer cut at pauses is one answer", "You: " + words(15) + "\nYou: " + words(15), "", std::nullopt,
       Scores{71, 100, 64, std::nullopt, 50}},
      {"nothing from the user", "Them: hello there", "", SpeechTime{0, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = score(measure(parse_transcript(c.transcript), c.context, c.time));
    ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.name;
    if (!s) continue;
    EXPECT_EQ(scores_to_json(*s), scores_to_json(*c.expected)) << c.name;
  }
}

TEST(ScoreTest, FeedbackAndSummaryNameTheFiguresBehindTheScores) {
  const auto turns = parse_transcript("Interviewer: tell me about the project\nYou: um first the project " + words(196) +
                                      "\nnot a transcript line\nYou: [answer 2, 12 s]");
  ASSERT_EQ(turns.size(), 2u);
  const auto signals = measure(turns, "", SpeechTime{60, 10});
  const auto text = analysis_markdown(signals, score(signals));
  for (const char* expected : {"### Clarity: ", "about 200 words per minute — faster than the 130-175 band",
                               "Filler words: 1 (0.5 per 100 words)", "You did 86% of the talking",
                               "You took up 100% of the topics", "Your answers averaged 200 words", "**Overall: "}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  const auto summary = summary_markdown(turns, signals, "practice");
  EXPECT_EQ(summary.rfind("**Practice interview**: 2 turns, 200 words from you and 5 from the other side.", 0), 0u)
      << summary;
  EXPECT_NE(summary.find("the first: \"tell me about the project\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("Your main topics: project"), std::string::npos) << summary;
  EXPECT_EQ(analysis_markdown(measure({}, "", std::nullopt), std::nullopt),
            "No speech of yours was transcribed in this session, so there is nothing to score.");
}

// Filler and structure words are English ones: in another language they are neither counted
// nor scored, and the feedback says so instead of praising their absence.
TEST(ScoreTest, FillerAndStructureWordsAreJudgedInEnglishOnly) {
  struct Case {
    const char* answer;
    bool english;
  };
  const Case cases[] = {
      {"um so first I led the migration because the old platform was failing, um, and then we cut the costs by a "
       "third, like, as a result the team shipped every week for example",
       true},
      {"alors euh d'abord j'ai dirigé la migration parce que l'ancienne plateforme était à bout, um, puis nous avons "
       "réduit les coûts d'un tiers, et l'équipe a livré chaque semaine grâce à cette décision",
       false},
  };
  for (const auto& c : cases) {
    const auto signals = measure({{"Interviewer", "Tell me about a project."}, {"You", c.answer}}, "", SpeechTime{12, 3});
    EXPECT_EQ(signals.english, c.english) << c.answer;
    EXPECT_EQ(signals.fillers > 0, c.english) << c.answer;
    EXPECT_EQ(signals.structure_markers_per_answer > 0, c.english) << c.answer;
    const auto text = analysis_markdown(signals, score(signals));
    EXPECT_EQ(text.find("Filler words: not counted, since they are known in English only.") != std::string::npos,
              !c.english)
        << text;
    EXPECT_EQ(signals_from_json(signals_to_json(signals)).english, c.english);
  }
}

TEST(InsightTest, DerivedFromTheNewestSessions) {
  auto session = [](std::optional<double> wpm, double filler_rate, int overall, int relevance) {
    Signals s;
    s.user_words = 100;
    s.words_per_minute = wpm;
    s.filler_rate = filler_rate;
    s.talk_share = 0.5;
    s.average_answer_words = 60;
    return SessionFacts{s, Scores{overall, 80, 80, relevance, 70}};
  };
  // Newest first.
  const auto steady = derive_insights({session(150, 1, 80, 50), session(160, 1, 70, 50), session(140, 1, 60, 50)});
  EXPECT_EQ(steady.strengths, (std::vector<std::string>{"Your pace has stayed within 130-175 wpm in your last 3 sessions",
                                                         "You rarely use filler words: 1.0 per 100 words on average",
                                                         "Strong clarity: 80 on average"}));
  EXPECT_EQ(steady.improvements, (std::vector<std::string>{"Work on relevance: 50 on average"}));
  EXPECT_EQ(steady.patterns,
            (std::vector<std::string>{"Your strongest area is clarity and your weakest is relevance over your last 3 sessions",
                                      "You did 50% of the talking on average over your last 3 sessions",
                                      "Your overall score rose from 60 to 80 over your last 3 sessions"}));

  const auto rushed = derive_insights({session(190, 6, 70, 70), session(std::nullopt, 6, 70, 70),
                                       session(185, 6, 70, 70), session(150, 6, 70, 70)});
  EXPECT_EQ(rushed.improvements,
            (std::vector<std::string>{"You spoke faster than 175 wpm in 2 of your last 3 sessions: pause between your points",
                                      "Filler words make up 6.0 per 100 of your words on average: replace them with a "
                                      "silent pause"}));
  EXPECT_TRUE(derive_insights({}).strengths.empty());
  EXPECT_TRUE(derive_insights({SessionFacts{Signals{}, std::nullopt}}).patterns.empty());
}

}  // namespace
}  // namespace parlowick::service::coach
