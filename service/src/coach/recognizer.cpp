// whisper.cpp behind the recogniser: the shared model, a state per source, and the guards
// against what Whisper makes of silence and noise.

#include "coach/recognizer.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "coach/utterances.h"

namespace parlowick::service::coach {
namespace {

// The library's own chatter would flood the service's console.
void quiet(ggml_log_level, const char*, void*) {}

// Decodes take turns, live ones first: two decodes that each spread over every core only slow
// each other down, and a recording's analysis can wait where a live tip cannot.
class DecodeTurns {
 public:
  void take(bool live) {
    std::unique_lock lock(mutex_);
    live_waiting_ += live;
    free_.wait(lock, [&] { return !busy_ && (live || live_waiting_ == 0); });
    live_waiting_ -= live;
    busy_ = true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
  int live_waiting_ = 0;
};

DecodeTurns& decode_turns() {
  static DecodeTurns turns;
  return turns;
}

}  // namespace

int decode_threads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores)
                                                                     : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(usable, 1, 4);
}

namespace {

// Whisper's encoder sees 30 s as 1500 positions; live, it sees the utterance and a little more.
constexpr int AUDIO_CONTEXT = 1500;
constexpr int SAMPLES_PER_POSITION = RECOGNIZER_RATE * 30 / AUDIO_CONTEXT;
constexpr int CONTEXT_MARGIN = 128;
// Whisper takes no less than a second; shorter utterances are padded with silence.
constexpr std::size_t MIN_SAMPLES = RECOGNIZER_RATE + RECOGNIZER_RATE / 10;

// About -60 dBFS: quieter is no one speaking.
constexpr double MIN_SPEECH_RMS = 0.001;

// OpenAI's rule for a window with no speech: likely silence, and a guess it does not believe.
constexpr float NO_SPEECH_PROBABILITY = 0.6f;
constexpr float MIN_AVERAGE_LOG_PROBABILITY = -1.0f;

// The app's codes that are not Whisper's own.
const std::unordered_map<std::string, std::string>& app_codes() {
  static const std::unordered_map<std::string, std::string> codes = {
      {"multi", "auto"}, {"nl-BE", "nl"}, {"zh-HK", "zh"}, {"zh-TW", "zh"}, {"pt-BR", "pt"}, {"en-US", "en"},
      {"en-GB", "en"}};
  return codes;
}

bool starts_word(const char* token) { return token[0] == ' '; }

// Whisper's belief that the audio it last encoded holds no speech, as OpenAI's decoder reads it:
// the chance of "no speech" as the first token after the start of a transcript. (The library's own
// figure is read after the whole prompt, where that token never comes.)
float no_speech_probability(whisper_context* ctx, whisper_state* state, int threads) {
  const whisper_token start = whisper_token_sot(ctx);
  if (whisper_decode_with_state(ctx, state, &start, 1, 0, threads) != 0) return 0;
  const float* logits = whisper_get_logits_from_state(state);
  const int n = whisper_n_vocab(ctx);
  const float top = *std::max_element(logits, logits + n);
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += std::exp(logits[i] - top);
  return static_cast<float>(std::exp(logits[whisper_token_nosp(ctx)] - top) / sum);
}

// ggml's CPU code: the build for this CPU's instruction set, among those installed beside the
// service (lib/parlowick-service) or, in a build tree, where the build wrote them.
std::filesystem::path cpu_code_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = self.parent_path().parent_path() / "lib" / "parlowick-service";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return PARLOWICK_GGML_BACKEND_BUILD_DIR;
}

}  // namespace

std::filesystem::path load_cpu_code() {
  static std::once_flag loaded;
  static std::filesystem::path file;
  std::call_once(loaded, [] {
    const auto dir = cpu_code_dir();
    ggml_backend_load_all_from_path(dir.c_str());
    ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
    if (!cpu)
      throw RecognizerError("no build of the speech recogniser's CPU code runs on this machine (looked in " +
                            dir.string() + ")");
    // The library is named by where one of its functions lives.
    Dl_info info{};
    void* function = ggml_backend_reg_get_proc_address(cpu, "ggml_backend_get_features");
    file = function && ::dladdr(function, &info) && info.dli_fname ? std::filesystem::path(info.dli_fname) : dir;
  });
  return file;
}

SpeechModel::SpeechModel(const std::filesystem::path& file) {
  static std::once_flag silenced;
  std::call_once(silenced, [] { whisper_log_set(quiet, nullptr); });
  load_cpu_code();
  if (!std::filesystem::is_regular_file(file)) throw RecognizerError("the speech model is missing: " + file.string());
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  context_ = whisper_init_from_file_with_params_no_state(file.c_str(), params);
  if (!context_) throw RecognizerError("the speech model cannot be loaded: " + file.string());
}

SpeechModel::~SpeechModel() { whisper_free(context_); }

bool SpeechModel::multilingual() const { return whisper_is_multilingual(context_) != 0; }

std::optional<std::string> whisper_language(const std::string& language) {
  std::string code = language;
  if (auto it = app_codes().find(language); it != app_codes().end()) code = it->second;
  if (code != "auto" && whisper_lang_id(code.c_str()) < 0) return std::nullopt;
  return code;
}

std::string language_name(const std::string& language) {
  const auto code = whisper_language(language);
  const int id = code ? whisper_lang_id(code->c_str()) : -1;
  if (id < 0) return language;
  std::string name = whisper_lang_str_full(id);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

Recognizer::Recognizer(std::shared_ptr<const SpeechModel> model, RecognizerSettings settings)
    : model_(std::move(model)), settings_(std::move(settings)) {
  if (!model_->multilingual()) {
    if (settings_.language != "en" && settings_.language != "auto")
      throw RecognizerError("the speech model knows English only, not " + language_name(settings_.language));
    settings_.language = "en";
  }
  state_ = whisper_init_state(model_->context());
  if (!state_) throw RecognizerError("no memory for the speech model's state");
}

Recognizer::~Recognizer() { whisper_free_state(state_); }

void Recognizer::begin() { audio_.clear(); }

void Recognizer::feed(std::span<const std::int16_t> samples) {
  for (auto s : samples) audio_.push_back(static_cast<float>(s) / 32768.0f);
}

std::string Recognizer::end() { return decode(std::exchange(audio_, {})); }

std::string Recognizer::guess(std::size_t silence) {
  auto audio = audio_;
  audio.resize(audio.size() + silence, 0.0f);
  return decode(std::move(audio));
}

void Recognizer::discard() { audio_ = {}; }

std::string Recognizer::decode(std::vector<float> audio) {
  words_.clear();
  double energy = 0;
  for (float x : audio) energy += x * x;
  // Nothing to hear: Whisper would make words up for it.
  if (audio.empty() || std::sqrt(energy / static_cast<double>(audio.size())) < MIN_SPEECH_RMS) return "";
  const double seconds = static_cast<double>(audio.size()) / RECOGNIZER_RATE;
  if (audio.size() < MIN_SAMPLES) audio.resize(MIN_SAMPLES, 0.0f);

  auto params = whisper_full_default_params(settings_.live ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
  params.n_threads = decode_threads();
  params.language = settings_.language.c_str();
  params.detect_language = false;
  params.translate = false;
  params.no_context = true;
  params.single_segment = settings_.live;
  // Timestamp tokens anchor the word times; without them each word is placed by guesswork.
  params.no_timestamps = !settings_.word_times;
  params.token_timestamps = settings_.word_times;
  params.print_progress = params.print_realtime = params.print_timestamps = params.print_special = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  if (settings_.live) {
    const int positions = static_cast<int>(audio.size() / SAMPLES_PER_POSITION) + CONTEXT_MARGIN;
    params.audio_ctx = std::min(AUDIO_CONTEXT, positions);
    // A few tokens a second is all speech holds; more is Whisper repeating itself.
    params.max_tokens = static_cast<int>(seconds * 8) + 16;
  } else {
    params.beam_search.beam_size = 5;
  }

  whisper_context* ctx = model_->context();
  const whisper_token eot = whisper_token_eot(ctx);
  // Each segment's average log probability of its words; none for a segment without words.
  std::vector<std::optional<float>> averages;
  decode_turns().take(settings_.live);
  const int failed = whisper_full_with_state(ctx, state_, params, audio.data(), static_cast<int>(audio.size()));
  for (int s = 0; !failed && s < whisper_full_n_segments_from_state(state_); ++s) {
    double log_probability = 0;
    int text_tokens = 0;
    for (int t = 0; t < whisper_full_n_tokens_from_state(state_, s); ++t) {
      const auto data = whisper_full_get_token_data_from_state(state_, s, t);
      if (data.id >= eot) continue;
      log_probability += data.plog;
      ++text_tokens;
    }
    averages.push_back(text_tokens ? std::optional(static_cast<float>(log_probability / text_tokens)) : std::nullopt);
  }
  // Whether there was speech at all is asked only of a guess Whisper is unsure of.
  const bool unsure = std::any_of(averages.begin(), averages.end(),
                                  [](const auto& a) { return a && *a < MIN_AVERAGE_LOG_PROBABILITY; });
  const float no_speech = unsure ? no_speech_probability(ctx, state_, params.n_threads) : 0.0f;
  decode_turns().give_back();
  if (failed) return "";

  const int lang = whisper_full_lang_id_from_state(state_);
  language_ = lang >= 0 ? whisper_lang_str(lang) : settings_.language;
  std::string text;
  for (int s = 0; s < static_cast<int>(averages.size()); ++s) {
    const auto& average = averages[static_cast<std::size_t>(s)];
    if (!average) continue;
    if (no_speech > NO_SPEECH_PROBABILITY && *average < MIN_AVERAGE_LOG_PROBABILITY) continue;
    text += whisper_full_get_segment_text_from_state(state_, s);
    const int n_tokens = whisper_full_n_tokens_from_state(state_, s);
    if (!settings_.word_times) continue;
    for (int t = 0; t < n_tokens; ++t) {
      const auto data = whisper_full_get_token_data_from_state(state_, s, t);
      if (data.id >= eot) continue;
      const char* piece = whisper_token_to_str(ctx, data.id);
      const double start = std::clamp(data.t0 / 100.0, 0.0, seconds), end = std::clamp(data.t1 / 100.0, start, seconds);
      if (words_.empty() || starts_word(piece)) {
        words_.push_back({tidy_text(piece), start, end});
      } else {
        words_.back().text += piece;
        words_.back().end_s = end;
      }
    }
  }
  std::erase_if(words_, [](const TimedWord& w) { return w.text.empty(); });
  text = tidy_text(text);
  const auto repeats = repeated_words(split_at_spaces(text));
  if (std::find(repeats.begin(), repeats.end(), true) == repeats.end()) return text;
  if (words_.size() == repeats.size()) {
    std::size_t i = 0;
    std::erase_if(words_, [&](const TimedWord&) { return repeats[i++]; });
  }
  return without_repeats(text);
}

std::vector<bool> repeated_words(const std::vector<std::string>& words) {
  // Compared as said: "them." and "them" are one word.
  std::vector<std::string> bare;
  for (const auto& w : words) {
    std::string b;
    for (unsigned char c : w)
      if (!std::ispunct(c)) b += static_cast<char>(std::tolower(c));
    bare.push_back(b);
  }
  const std::size_t n = bare.size();
  std::vector<bool> drop(n, false);
  auto same = [&](std::size_t a, std::size_t b, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k)
      if (bare[a + k] != bare[b + k]) return false;
    return true;
  };
  for (std::size_t at = 0; at < n;) {
    bool found = false;
    for (std::size_t period = 2; at + 2 * period <= n && !found; ++period) {
      std::size_t next = at + period;
      while (next + period <= n && same(at, next, period)) next += period;
      const std::size_t copies = (next - at) / period;
      if (copies < (period >= MIN_REPEATED_WORDS ? 2 : 3)) continue;
      found = true;
      std::fill(drop.begin() + static_cast<std::ptrdiff_t>(at + period), drop.begin() + static_cast<std::ptrdiff_t>(next), true);
      // A last copy cut short by the token limit, at the very end.
      if (n - next < period && same(at, next, n - next))
        std::fill(drop.begin() + static_cast<std::ptrdiff_t>(next), drop.end(), true);
      at = next;
    }
    if (!found) ++at;
  }
  return drop;
}

std::vector<std::string> split_at_spaces(const std::string& text) {
  std::vector<std::string> words;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto space = text.find(' ', from);
    const auto to = space == std::string::npos ? text.size() : space;
    if (to > from) words.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return words;
}

std::string without_repeats(const std::string& text) {
  const auto words = split_at_spaces(text);
  const auto drop = repeated_words(words);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!drop[i]) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

std::string tidy_text(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace parlowick::service::coach
