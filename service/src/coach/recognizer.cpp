// The pocketsphinx decoder wrapper and the clean-up of its hypotheses.

#include "coach/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <mutex>
#include <sstream>
#include <vector>

namespace parlowick::service::coach {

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

void Recognizer::begin() {
  if (open_) ps_end_utt(decoder_);
  ps_start_utt(decoder_);
  open_ = true;
}

void Recognizer::feed(std::span<const std::int16_t> samples) {
  if (!open_) begin();
  if (!samples.empty()) ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
}

std::string Recognizer::partial() {
  if (!open_) return "";
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  return hyp ? clean_hypothesis(hyp) : "";
}

std::string Recognizer::end() {
  if (!open_) return "";
  ps_end_utt(decoder_);
  open_ = false;
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  return hyp ? clean_hypothesis(hyp) : "";
}

std::string clean_hypothesis(const std::string& hyp) {
  std::istringstream in(hyp);
  std::string word, out;
  while (in >> word) {
    if (word.front() == '<' || word.front() == '[' || word.front() == '+') continue;
    if (auto paren = word.find('('); paren != std::string::npos && paren > 0) word.resize(paren);
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace parlowick::service::coach
