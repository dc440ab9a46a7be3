// The pocketsphinx decoder wrapper and the clean-up of its hypotheses.

#include "coach/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <vector>

#include "coach/pronunciation.h"
#include "coach/topic_model.h"
#include "coach/utterances.h"
#include "coach/words.h"

namespace parlowick::service::coach {
namespace {

// The name pocketsphinx gives the search it builds from "-lm" (asking for the active one
// instead leaks the library's iterator).
constexpr const char* GENERAL_SEARCH = "_default";
// The model's frames per second.
constexpr double FRAME_RATE = 100;

// The model's fillers and noise markers ("<sil>", "[noise]", "++uh++") are no words.
bool is_word(const std::string& token) { return token.front() != '<' && token.front() != '[' && token.front() != '+'; }

// "word(2)", an alternate pronunciation, is the word.
std::string plain(std::string word) {
  if (auto paren = word.find('('); paren != std::string::npos && paren > 0) word.resize(paren);
  return word;
}

// The words of the decoder's best guess with their times. The library counts frames from the
// start of the stream, across utterances: `start_s` is where the utterance began in it.
std::vector<TimedWord> timed_words(ps_decoder_t* decoder, double start_s) {
  std::vector<TimedWord> words;
  for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
    const char* token = ps_seg_word(seg);
    if (!token || !*token || !is_word(token)) continue;
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    words.push_back({plain(token), first / FRAME_RATE - start_s, (last + 1) / FRAME_RATE - start_s});
  }
  return words;
}

}  // namespace

Recognizer::Recognizer(const std::filesystem::path& model_dir, const DecoderOptions& options) {
  // The library's own chatter would flood the service's console. Its log is one global file:
  // a per-decoder log file ("-logfn") would be reopened and closed under decoders running
  // on other threads, so logging is switched off once, for all of them.
  static std::once_flag quiet;
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  const auto hmm = (model_dir / "en-us").string();
  const auto lm = (model_dir / "en-us.lm.bin").string();
  const auto dict = (model_dir / "cmudict-en-us.dict").string();
  for (const auto& file : {hmm, lm, dict}) {
    if (!std::filesystem::exists(file)) throw RecognizerError("the speech model is missing: " + file);
  }
  // The parsed settings point into these strings, so they live as long as the decoder.
  args_ = {"parlowick-service", "-hmm", hmm, "-lm", lm, "-dict", dict};
  // pocketsphinx refuses a name given twice: a later value replaces an earlier one.
  for (const auto& [name, value] : options) {
    auto named = args_.end();
    for (auto at = args_.begin() + 1; at != args_.end(); at += 2)
      if (*at == name) named = at;
    if (named != args_.end()) {
      *(named + 1) = value;
    } else {
      args_.push_back(name);
      args_.push_back(value);
    }
  }
  std::vector<char*> argv;
  for (auto& arg : args_) argv.push_back(arg.data());
  config_ = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int>(argv.size()), argv.data(), TRUE);
  if (!config_) throw RecognizerError("the speech model's settings were refused");
  decoder_ = ps_init(config_);
  if (!decoder_) {
    cmd_ln_free_r(config_);
    throw RecognizerError("the speech model could not be loaded from " + model_dir.string());
  }
}

Recognizer::~Recognizer() {
  if (open_) ps_end_utt(decoder_);
  ps_free(decoder_);
  cmd_ln_free_r(config_);
}

bool Recognizer::expect(const std::vector<std::string>& sentences) {
  const std::string arpa = topic_language_model(sentences);
  if (arpa.empty()) return true;
  // A word the dictionary lacks is left out of the search; espeak-ng says how it sounds.
  for (const auto& sentence : sentences) {
    for (const auto& word : split_words(sentence)) {
      // Not numbers: they are heard as their words ("eighty five"), which the dictionary has.
      if (std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
      if (char* known = ps_lookup_word(decoder_, word.c_str())) {
        ckd_free(known);
        continue;
      }
      if (const auto phones = pronounce(word); !phones.empty()) ps_add_word(decoder_, word.c_str(), phones.c_str(), FALSE);
    }
  }
  // The library reads models from files only.
  std::string path = (std::filesystem::temp_directory_path() / "parlowick-topics-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  const bool written = ::write(fd, arpa.data(), arpa.size()) == static_cast<ssize_t>(arpa.size());
  ::close(fd);
  ngram_model_t* topics = written ? ngram_model_read(config_, path.c_str(), NGRAM_ARPA, ps_get_logmath(decoder_)) : nullptr;
  std::filesystem::remove(path);
  if (!topics) return false;
  // The set and the search each take their own reference to what they are given.
  ngram_model_t* models[] = {ps_get_lm(decoder_, GENERAL_SEARCH), topics};
  char general_name[] = "general", topics_name[] = "topics";
  char* names[] = {general_name, topics_name};
  const float32 weights[] = {1 - TOPIC_WEIGHT, TOPIC_WEIGHT};
  ngram_model_t* set = ngram_model_set_init(config_, models, names, weights, 2);
  ngram_model_free(topics);
  const bool ready = set && ps_set_lm(decoder_, "topics", set) == 0 && ps_set_search(decoder_, "topics") == 0;
  if (set) ngram_model_free(set);
  return ready;
}

bool Recognizer::adapt(const std::filesystem::path& transform) {
  if (open_) return false;
  ps_mllr_t* mllr = ps_mllr_read(transform.c_str());
  // The decoder keeps the transform it is given.
  return mllr && ps_update_mllr(decoder_, mllr) != nullptr;
}

void Recognizer::begin() {
  if (open_) ps_end_utt(decoder_);
  utterance_start_ = samples_fed_;
  ps_start_utt(decoder_);
  open_ = true;
}

void Recognizer::feed(std::span<const std::int16_t> samples) {
  if (!open_) begin();
  samples_fed_ += static_cast<std::int64_t>(samples.size());
  if (!samples.empty()) ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
}

double Recognizer::utterance_start_s() const { return static_cast<double>(utterance_start_) / RECOGNIZER_RATE; }

std::string Recognizer::partial() {
  if (!open_) return "";
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  if (word_times_) words_ = timed_words(decoder_, utterance_start_s());
  return hyp ? clean_hypothesis(hyp) : "";
}

std::string Recognizer::end() {
  if (!open_) return "";
  // Without the flat-lexicon pass the final result comes from the first pass's lattice, which
  // the library cannot always close (it failed on echo-cancelled double talk); the first pass's own
  // best guess is then the result rather than nothing.
  std::string first_pass = partial();
  ps_end_utt(decoder_);
  open_ = false;
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  std::string best = hyp ? clean_hypothesis(hyp) : first_pass;
  if (word_times_ && hyp) words_ = timed_words(decoder_, utterance_start_s());
  alternatives_.clear();
  if (alternative_count_ > 0 && !best.empty()) {
    // The n-best search walks the utterance's word lattice; most of its first paths differ from
    // the best only in fillers and silences, so more are read than kept.
    // The iterator starts on the first path; stepping past the last frees it.
    ps_nbest_t* nbest = ps_nbest(decoder_);
    for (std::size_t read = 0; nbest; nbest = ps_nbest_next(nbest), ++read) {
      if (read == 20 * alternative_count_ || alternatives_.size() == alternative_count_) {
        ps_nbest_free(nbest);
        break;
      }
      const char* text = ps_nbest_hyp(nbest, &score);
      if (!text) continue;
      std::string guess = clean_hypothesis(text);
      if (!guess.empty() && guess != best && std::find(alternatives_.begin(), alternatives_.end(), guess) == alternatives_.end())
        alternatives_.push_back(std::move(guess));
    }
  }
  return best;
}

std::string clean_hypothesis(const std::string& hyp) {
  std::istringstream in(hyp);
  std::string word, out;
  while (in >> word) {
    if (!is_word(word)) continue;
    if (!out.empty()) out += ' ';
    out += plain(word);
  }
  return out;
}

}  // namespace parlowick::service::coach
