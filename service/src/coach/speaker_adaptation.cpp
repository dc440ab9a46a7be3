// Speaker adaptation with sphinxtrain's tools: features, Baum-Welch counts, an MLLR transform.

#include "coach/speaker_adaptation.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "coach/pronunciation.h"
#include "coach/utterances.h"
#include "common/child_process.h"

namespace parlowick::service::coach {
namespace fs = std::filesystem;
namespace {

// The model's own front end ("feat.params") is what the features must match.
constexpr const char* FEATURES = "1s_c_d_dd";
constexpr const char* STREAMS = "0-12/13-25/26-38";

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw AdaptationError("could not write " + path.string());
}

// The frames bw counted, from its summary line ("overall> stats 468 (-0) ..."): none when it
// could line up no utterance with its words (no path through them, or a word it lacks).
long counted_frames(const std::string& bw_output) {
  const auto at = bw_output.rfind("overall> stats ");
  if (at == std::string::npos) return 0;
  return std::strtol(bw_output.c_str() + at + std::strlen("overall> stats "), nullptr, 10);
}

}  // namespace

void write_mixture_weights(const fs::path& sendump, const fs::path& out) {
  std::ifstream in(sendump, std::ios::binary);
  if (!in) throw AdaptationError("the speech model has no mixture weights: " + sendump.string());
  bool swap = false;
  auto read_u32 = [&] {
    std::uint32_t v = 0;
    if (!in.read(reinterpret_cast<char*>(&v), 4)) throw AdaptationError("the speech model's mixture weights end early");
    return swap ? __builtin_bswap32(v) : v;
  };
  // A header of length-prefixed strings; the first length tells the byte order.
  std::uint32_t length = read_u32();
  if (length > 65536) {
    swap = true;
    length = __builtin_bswap32(length);
  }
  std::size_t densities = 0, senones = 0, streams = 0, clusters = 0, shift = 10;
  for (bool title = true; length != 0; length = read_u32(), title = false) {
    std::string text(length, '\0');
    if (!in.read(text.data(), length)) throw AdaptationError("the speech model's mixture weights end early");
    text.resize(std::strlen(text.c_str()));
    std::istringstream fields(text);
    std::string name;
    std::size_t value = 0;
    if (title || !(fields >> name >> value)) continue;
    if (name == "mixture_count") senones = value;
    else if (name == "model_count") densities = value;
    else if (name == "feature_count") streams = value;
    else if (name == "cluster_count") clusters = value;
    else if (name == "mixw_shift") shift = value;
  }
  if (clusters == 0) {
    densities = read_u32();
    senones = read_u32();
  }
  if (clusters != 0 || senones == 0 || densities == 0 || streams == 0 || senones > 100000 || densities > 4096 || streams > 8)
    throw AdaptationError("the speech model's mixture weights are in a form this service does not read");
  // Stored per stream and density, a byte per senone: the weight's negative log (base 1.0001),
  // shifted; written per senone, stream and density.
  std::vector<float> weights(senones * streams * densities);
  std::vector<unsigned char> row(senones);
  for (std::size_t f = 0; f < streams; ++f) {
    for (std::size_t d = 0; d < densities; ++d) {
      if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(senones)))
        throw AdaptationError("the speech model's mixture weights end early");
      for (std::size_t s = 0; s < senones; ++s)
        weights[(s * streams + f) * densities + d] = static_cast<float>(std::pow(1.0001, -static_cast<double>(row[s] << shift)));
    }
  }
  // sphinxtrain's format: a text header padded to four bytes, a byte-order mark, the sizes.
  std::string header = "s3\nversion 1.0\n";
  constexpr std::string_view END = "endhdr\n";
  header += std::string((4 - (header.size() + END.size()) % 4) % 4, ' ');
  header += END;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  auto write_u32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
  file << header;
  write_u32(0x11223344);
  write_u32(static_cast<std::uint32_t>(senones));
  write_u32(static_cast<std::uint32_t>(streams));
  write_u32(static_cast<std::uint32_t>(densities));
  write_u32(static_cast<std::uint32_t>(weights.size()));
  file.write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size() * sizeof(float)));
  if (!file.flush()) throw AdaptationError("could not write " + out.string());
}

namespace {

// Exit status 0 of a program run to its end.
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

fs::path make_temp_dir(const char* name) {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  std::string dir = ((error ? fs::path("/tmp") : temp) / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(dir.data())) throw AdaptationError("could not make a directory for speaker adaptation in " + dir);
  return dir;
}

}  // namespace

// The model's files that the tools read and the library does not ship (its definition as text,
// its mixture weights unquantised): the same for every speaker, so made once while any
// adaptation lives.
struct SpeakerAdaptation::ConvertedModel {
  fs::path dir;
  explicit ConvertedModel(const fs::path& model) : dir(make_temp_dir("parlowick-model")) {
    try {
      const Child convert = spawn_child(
          {.argv = {"pocketsphinx_mdef_convert", "-text", (model / "mdef").string(), (dir / "mdef.txt").string()},
           .out = ChildOutput::null});
      if (convert.pid < 0 || !succeeded(reap_child(convert.pid)))
        throw AdaptationError("the speech model's definition could not be converted (pocketsphinx_mdef_convert)");
      write_mixture_weights(model / "sendump", dir / "mixture_weights");
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      throw;
    }
  }
  ~ConvertedModel() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static std::shared_ptr<const ConvertedModel> of(const fs::path& model) {
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<const ConvertedModel>> made;
    std::lock_guard lock(mutex);
    auto& slot = made[model];
    auto converted = slot.lock();
    if (!converted) slot = converted = std::make_shared<const ConvertedModel>(model);
    return converted;
  }
};

SpeakerAdaptation::SpeakerAdaptation(const fs::path& model_dir, const fs::path& tools_dir)
    : model_(model_dir / "en-us"), tools_(tools_dir) {
  for (const char* tool : {"bw", "mllr_solve"})
    if (::access((tools_ / tool).c_str(), X_OK) != 0)
      throw AdaptationError("speaker adaptation needs sphinxtrain's " + (tools_ / tool).string());
  for (const char* program : {"sphinx_fe", "pocketsphinx_mdef_convert", "nice"})
    if (!on_path(program)) throw AdaptationError(std::string("speaker adaptation needs ") + program + " on the PATH");
  converted_ = ConvertedModel::of(model_);
  dir_ = make_temp_dir("parlowick-adaptation");
  std::error_code error;
  fs::create_directory(dir_ / "counts", error);
  if (error) {
    fs::remove_all(dir_, error);
    throw AdaptationError("could not make a directory for speaker adaptation in " + dir_.string());
  }
}

SpeakerAdaptation::~SpeakerAdaptation() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool SpeakerAdaptation::run(std::vector<std::string> argv, std::string* output) {
  // Background work: the live decoders and the user's desktop come first.
  argv.insert(argv.begin(), {"nice", "-n", "10"});
  Child child;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    child = spawn_child({.argv = std::move(argv), .out = output ? ChildOutput::pipe : ChildOutput::null});
    if (child.pid < 0) return false;
    running_ = child.pid;
  }
  if (output) {
    *output = read_all(child.out);
    ::close(child.out);
  }
  // Waited for without reaping, then reaped under the lock: until then the pid that cancel()
  // may signal is still the tool's, never a process that took its number since.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  const int status = reap_child(child.pid);
  running_ = -1;
  return !cancelled_ && succeeded(status);
}

void SpeakerAdaptation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (running_ > 0) ::kill(running_, SIGKILL);
}

void SpeakerAdaptation::add(std::span<const std::int16_t> samples, const std::string& words) {
  if (words.empty() || samples.empty()) return;
  const std::string id = "u" + std::to_string(next_id_++);
  const fs::path raw = dir_ / (id + ".raw");
  {
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    for (const std::int16_t s : samples) {
      const char bytes[] = {static_cast<char>(s & 0xff), static_cast<char>((s >> 8) & 0xff)};
      out.write(bytes, 2);
    }
    if (!out.flush()) throw AdaptationError("could not write " + raw.string());
  }
  // Dither: synthetic voices' exact digital silence leaves the counts no path through it.
  const bool made = run({"sphinx_fe", "-argfile", (model_ / "feat.params").string(), "-samprate",
                         std::to_string(RECOGNIZER_RATE), "-raw", "yes", "-input_endian", "little", "-dither", "yes",
                         "-seed", "1", "-i", raw.string(), "-o", (dir_ / (id + ".mfc")).string()});
  std::error_code ignored;
  fs::remove(raw, ignored);
  if (!made) return;
  learn_words(words);
  heard_.push_back({id, words, static_cast<double>(samples.size()) / RECOGNIZER_RATE});
  double kept = 0;
  for (const auto& h : heard_) kept += h.seconds;
  while (heard_.size() > 1 && kept > MAX_SECONDS) {
    kept -= heard_.front().seconds;
    fs::remove(dir_ / (heard_.front().id + ".mfc"), ignored);
    heard_.pop_front();
  }
}

void SpeakerAdaptation::learn_words(const std::string& words) {
  std::set<std::string> unknown;
  std::istringstream said(words);
  for (std::string word; said >> word;)
    if (!pronunciations_.contains(word)) unknown.insert(word);
  if (unknown.empty()) return;
  std::ifstream in(model_.parent_path() / "cmudict-en-us.dict");
  if (!in) throw AdaptationError("the speech model has no dictionary");
  for (std::string line; std::getline(in, line);) {
    std::string word = line.substr(0, line.find(' '));
    // "word(2)": another pronunciation of the word.
    if (const auto paren = word.find('('); paren != std::string::npos) word.resize(paren);
    if (unknown.contains(word)) pronunciations_[word] += line + "\n";
  }
  // The session's words that the recogniser was taught (Recognizer::expect), said the same way.
  for (const auto& word : unknown) {
    auto& lines = pronunciations_[word];
    if (lines.empty())
      if (const auto phones = pronounce(word); !phones.empty()) lines = word + " " + phones + "\n";
  }
}

void SpeakerAdaptation::write_dictionary() const {
  std::set<std::string> words;
  for (const auto& h : heard_) {
    std::istringstream in(h.words);
    for (std::string word; in >> word;) words.insert(word);
  }
  std::string entries;
  for (const auto& word : words) entries += pronunciations_.at(word);
  write_file(dir_ / "dictionary", entries);
}

std::optional<fs::path> SpeakerAdaptation::fit() {
  if (heard_.empty()) return std::nullopt;
  std::string ids, transcripts;
  for (const auto& h : heard_) {
    ids += h.id + "\n";
    transcripts += "<s> " + h.words + " </s> (" + h.id + ")\n";
  }
  write_file(dir_ / "ids", ids);
  write_file(dir_ / "transcripts", transcripts);
  write_dictionary();
  // Counts of the means and variances only: the transform needs nothing else.
  std::string output;
  if (!run({(tools_ / "bw").string(), "-moddeffn", (converted_->dir / "mdef.txt").string(), "-meanfn", (model_ / "means").string(),
            "-varfn", (model_ / "variances").string(), "-mixwfn", (converted_->dir / "mixture_weights").string(), "-tmatfn",
            (model_ / "transition_matrices").string(), "-ts2cbfn", ".ptm.", "-feat", FEATURES, "-svspec", STREAMS,
            "-agc", "none", "-cmn", "batch", "-dictfn", (dir_ / "dictionary").string(), "-fdictfn",
            (model_ / "noisedict").string(), "-cepdir", dir_.string(), "-ctlfn", (dir_ / "ids").string(), "-lsnfn",
            (dir_ / "transcripts").string(), "-accumdir", (dir_ / "counts").string(), "-mixwreest", "no",
            "-tmatreest", "no", "-timing", "no"},
           &output) ||
      counted_frames(output) <= 0)
    return std::nullopt;
  // Written aside and renamed: a recogniser reading the last transform never sees half of one.
  const fs::path next = dir_ / "transform.next", transform = dir_ / "transform";
  if (!run({(tools_ / "mllr_solve").string(), "-meanfn", (model_ / "means").string(), "-varfn",
            (model_ / "variances").string(), "-outmllrfn", next.string(), "-accumdir", (dir_ / "counts").string()}))
    return std::nullopt;
  std::error_code error;
  fs::rename(next, transform, error);
  if (error) return std::nullopt;
  return transform;
}

}  // namespace parlowick::service::coach
