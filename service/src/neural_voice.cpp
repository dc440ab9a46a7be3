// A piper voice through sherpa-onnx: its metadata and tokens derived from its .onnx.json, then
// espeak-ng's phonemes in, 24 kHz speech out.

#include "neural_voice.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "crypto.h"
#include "http_types.h"

namespace parlowick::service {
namespace {

namespace fs = std::filesystem;

// ONNX's ModelProto: the graph is field 7, metadata_props field 14 (StringStringEntryProto:
// key 1, value 2). Protobuf lets a message grow by fields appended to its end.
constexpr std::uint32_t GRAPH_FIELD = 7;
constexpr std::uint32_t METADATA_FIELD = 14;
// sherpa-onnx's pause between sentences, as a share of its default.
constexpr float SENTENCE_SILENCE = 0.2f;

// Binary mode keeps a model's bytes unchanged. The whole file is held in memory, and one that
// cannot be opened throws before a caller parses anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VoiceError("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close(), because buffered bytes may be written only then: a full disk shows in
  // the stream's state here, as does a file that never opened.
  if (!out) throw VoiceError("cannot write " + path.string());
}

// Protobuf's variable-length integer: seven bits a byte, lowest first, the top bit set on each
// byte but the last. 300 goes out as 0xAC 0x02; zero skips the loop and still takes one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The key packs the field number above three bits of wire type, 2 for length-delimited:
// METADATA_FIELD gives (14 << 3) | 2 = 114, the single byte 0x72.
void put_bytes_field(std::string& out, std::uint32_t field, const std::string& bytes) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, bytes.size());
  out += bytes;
}

// Reads protobuf's fields one at a time, never past the end.
class FieldReader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and the fields it hands out, whose
  // `whole` and `payload` point into them.
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }

  struct Field {
    std::uint32_t number;
    int wire_type;
    std::string_view whole;    // the field with its key
    std::string_view payload;  // a length-delimited field's bytes
  };

  // Steps over one field and returns it. Callers check done() first, since varint() throws at the
  // end. A nested message is not opened; its payload can go to a reader of its own, as in
  // entry_key().
  Field next() {
    const std::size_t start = at_;
    const std::uint64_t key = varint();
    Field f{static_cast<std::uint32_t>(key >> 3), static_cast<int>(key & 7), {}, {}};
    switch (f.wire_type) {
      case 0: varint(); break;
      case 1: skip(8); break;
      case 5: skip(4); break;
      case 2: {
        const std::uint64_t length = varint();
        // Compared with the bytes left, not by adding to at_: a length near 2^64 would wrap the
        // sum round and pass. at_ never exceeds the size, so the subtraction cannot wrap.
        if (length > bytes_.size() - at_) throw VoiceError("not an ONNX model: a field runs past its end");
        f.payload = bytes_.substr(at_, length);
        skip(length);
        break;
      }
      default: throw VoiceError("not an ONNX model: unknown wire type " + std::to_string(f.wire_type));
    }
    f.whole = bytes_.substr(start, at_ - start);
    return f;
  }

 private:
  std::uint64_t varint() {
    std::uint64_t v = 0;
    // Ten bytes at most, at shifts 0 to 63, enough for 64 bits. A tenth byte that still announces
    // another ends in the throw below.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) throw VoiceError("not an ONNX model: it ends inside a field");
      const auto c = static_cast<unsigned char>(bytes_[at_++]);
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (c < 0x80) return v;
    }
    throw VoiceError("not an ONNX model: a number too long");
  }
  void skip(std::uint64_t n) {
    if (n > bytes_.size() - at_) throw VoiceError("not an ONNX model: a field runs past its end");
    at_ += n;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Stops at the first field 1. An entry without one gives an empty string, and a malformed entry
// throws from the reader.
std::string entry_key(std::string_view entry) {
  FieldReader reader(entry);
  while (!reader.done()) {
    auto f = reader.next();
    if (f.number == 1 && f.wire_type == 2) return std::string(f.payload);
  }
  return {};
}

// The first byte gives the sequence's length and top bits, each further byte six more. U+0259 is
// 0xC9 0x99: 0xC9 & 0x1f = 9, then (9 << 6) | 0x19 = 601. The check on i + k stops a sequence cut
// short from reading past the string.
std::vector<std::int32_t> codepoints(const std::string& utf8) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    std::int32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A missing key, a step that is not an object and a value that is not a number (null too) all give
// `fallback`, so the caller decides whether the setting was required.
template <class T>
T number_at(const Json& json, std::initializer_list<const char*> path, T fallback) {
  const Json* at = &json;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return fallback;
    at = &at->at(key);
  }
  return at->is_number() ? at->get<T>() : fallback;
}

}  // namespace

std::string piper_voice_path(const std::string& name) {
  // regex_match() wants the whole name to fit. No part may hold a hyphen, so the name splits in
  // only one way, and none may hold a slash or a dot, so the path has exactly the levels written
  // below.
  static const std::regex SHAPE(R"(([a-z]{2,3})_([A-Z]{2})-([A-Za-z0-9_]+)-(x_low|low|medium|high))");
  std::smatch m;
  if (!std::regex_match(name, m, SHAPE))
    throw VoiceError("not a piper voice's name (language_REGION-name-quality, as en_US-john-medium): " + name);
  return m[1].str() + "/" + m[1].str() + "_" + m[2].str() + "/" + m[3].str() + "/" + m[4].str() + "/" + name;
}

// Copies the top-level fields byte for byte, leaving out the metadata entries about to be
// replaced, then appends the new ones. The graph passes through without being parsed.
std::string with_onnx_metadata(const std::string& onnx,
                               const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::set<std::string> keys;
  for (const auto& [k, v] : metadata) keys.insert(k);
  std::string out;
  out.reserve(onnx.size() + 512);
  bool graph = false;
  FieldReader reader(onnx);
  while (!reader.done()) {
    const auto f = reader.next();
    if (f.number == GRAPH_FIELD && f.wire_type == 2) graph = true;
    if (f.number == METADATA_FIELD && f.wire_type == 2 && keys.count(entry_key(f.payload))) continue;
    out += f.whole;
  }
  // Other data can also read as protobuf fields, and an empty string reads as none at all, so the
  // graph is what tells a model apart.
  if (!graph) throw VoiceError("not an ONNX model: it has no graph");
  for (const auto& [key, value] : metadata) {
    std::string entry;
    put_bytes_field(entry, 1, key);
    put_bytes_field(entry, 2, value);
    put_bytes_field(out, METADATA_FIELD, entry);
  }
  return out;
}

PreparedVoice prepare_voice(const std::string& name, const fs::path& onnx, const fs::path& json_path,
                            const fs::path& dir) {
  Json config;
  try {
    config = Json::parse(read_file(json_path));
  } catch (const Json::exception& e) {
    throw VoiceError(json_path.string() + " is not a piper voice's configuration: " + e.what());
  }
  PreparedVoice voice;
  voice.name = name;
  // Zero stands for a missing rate and is refused below. The noise and length settings fall back
  // on PreparedVoice's own defaults instead.
  voice.sample_rate = number_at<int>(config, {"audio", "sample_rate"}, 0);
  voice.noise_scale = number_at<float>(config, {"inference", "noise_scale"}, voice.noise_scale);
  voice.noise_w = number_at<float>(config, {"inference", "noise_w"}, voice.noise_w);
  voice.length_scale = number_at<float>(config, {"inference", "length_scale"}, voice.length_scale);
  const int speakers = number_at<int>(config, {"num_speakers"}, 1);
  const Json* espeak = config.contains("espeak") ? &config["espeak"] : nullptr;
  const Json* ids = config.contains("phoneme_id_map") ? &config["phoneme_id_map"] : nullptr;
  // The order matters: each pointer is tested before it is followed, and config.value(), which
  // throws on anything but an object, comes last. A configuration without phoneme_type counts as
  // espeak.
  if (voice.sample_rate <= 0 || !espeak || !espeak->contains("voice") || !(*espeak)["voice"].is_string() || !ids ||
      !ids->is_object() || config.value("phoneme_type", "espeak") != "espeak")
    throw VoiceError(json_path.string() + " is not an espeak-ng piper voice's configuration");
  voice.espeak_voice = (*espeak)["voice"].get<std::string>();

  // Named after the model's blob (or file) and its configuration, so that a new one is prepared anew.
  std::error_code ec;
  // Links are resolved, so a link that comes to point at another file gives another identity.
  const fs::path model_file = fs::canonical(onnx, ec);
  if (ec) throw VoiceError("no model file " + onnx.string());
  // The model is judged by path, size and modification time, which spares reading it when the
  // voice is already prepared; the configuration is judged by its content. A change in any of them
  // leads to another folder.
  const std::string identity = model_file.string() + "\n" + std::to_string(fs::file_size(model_file)) + "\n" +
                               std::to_string(fs::last_write_time(model_file).time_since_epoch().count()) + "\n" +
                               sha256_hex(read_file(json_path));
  const fs::path folder = dir / (name + "-" + sha256_hex(identity).substr(0, 16));
  voice.model = folder / "model.onnx";
  voice.tokens = folder / "tokens.txt";
  // Only the files are reused: the other fields of `voice` were filled from the configuration
  // above, on this call too.
  if (fs::exists(voice.model) && fs::exists(voice.tokens)) return voice;

  std::ostringstream tokens;
  // Only the first id of a list is used: "a": [14] becomes the line "a 14". The id is checked
  // before the skip, so even a symbol left out below must have one.
  for (const auto& [symbol, list] : ids->items()) {
    if (!list.is_array() || list.empty() || !list[0].is_number_integer())
      throw VoiceError(json_path.string() + ": the phoneme " + symbol + " has no id");
    // sherpa-onnx reads a line of the id alone as the space's.
    if (symbol.empty() || symbol.find_first_of("\t\r\n") != std::string::npos) continue;
    tokens << symbol << ' ' << list[0].get<int>() << '\n';
  }
  const std::string language = config.contains("language") && config["language"].is_object()
                                   ? config["language"].value("name_english", "English")
                                   : "English";
  const std::string model = with_onnx_metadata(read_file(onnx), {{"model_type", "vits"},
                                                                 {"comment", "piper"},
                                                                 {"language", language},
                                                                 {"voice", voice.espeak_voice},
                                                                 {"has_espeak", "1"},
                                                                 {"n_speakers", std::to_string(speakers)},
                                                                 {"sample_rate", std::to_string(voice.sample_rate)},
                                                                 {"add_blank", "0"}});
  // Written aside and moved in: a half-written voice is never taken for a prepared one.
  const fs::path partial = folder.string() + ".partial";
  // Clears what an interrupted call may have left. Its error is not looked at;
  // create_directories() sets `ec` afresh.
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec) throw VoiceError("cannot create " + partial.string() + ": " + ec.message());
  write_file(partial / "model.onnx", model);
  write_file(partial / "tokens.txt", tokens.str());
  // A folder reaches this point only if one of its two files is missing. It has to go first, as
  // rename() does not replace a directory that still holds something.
  fs::remove_all(folder, ec);
  fs::rename(partial, folder, ec);
  if (ec) throw VoiceError("cannot keep the voice in " + folder.string() + ": " + ec.message());
  return voice;
}

NeuralVoice::NeuralVoice(PreparedVoice voice) : voice_(std::move(voice)) {
  // The configuration holds bare pointers into these strings, so they are named locals that live
  // until the create call returns, not temporaries.
  const std::string model = voice_.model.string(), tokens = voice_.tokens.string();
  SherpaOnnxOfflineTtsConfig config{};
  config.model.vits.model = model.c_str();
  config.model.vits.tokens = tokens.c_str();
  config.model.vits.noise_scale = voice_.noise_scale;
  config.model.vits.noise_scale_w = voice_.noise_w;
  config.model.vits.length_scale = voice_.length_scale;
  // One thread: the recogniser shares the cores, and a sentence takes a few tenths of a second.
  config.model.num_threads = 1;
  config.model.provider = "cpu";
  config.max_num_sentences = 1;
  config.silence_scale = SENTENCE_SILENCE;
  tts_ = SherpaOnnxCreateOfflineTts(&config);
  // A constructor that throws runs no destructor, and with a null handle there is nothing to
  // release.
  if (!tts_) throw VoiceError("sherpa-onnx could not load the voice " + voice_.name);
}

NeuralVoice::~NeuralVoice() { SherpaOnnxDestroyOfflineTts(tts_); }

// Lays the sentences' codepoints end to end in `phonemes` and each one's count in `lengths`:
// sentences of 12 and 7 give 19 codepoints and {12, 7}. A sentence without phonemes is dropped, so
// no count is zero.
std::vector<std::int16_t> NeuralVoice::speak(const std::string& text) const {
  std::vector<std::int32_t> phonemes, lengths;
  for (const auto& sentence : speech_sentences(text)) {
    const auto cps = codepoints(espeak_ipa(sentence, voice_.espeak_voice));
    if (cps.empty()) continue;
    phonemes.insert(phonemes.end(), cps.begin(), cps.end());
    lengths.push_back(static_cast<std::int32_t>(cps.size()));
  }
  // Text that yields no phonemes is silence, not an error, and the model is not run.
  if (lengths.empty()) return {};
  SherpaOnnxGenerationConfig generation{};
  generation.speed = 1.0f;
  generation.silence_scale = SENTENCE_SILENCE;
  // Taken only once both vectors are complete, because growing them could move their storage. They
  // stay alive until the generation returns.
  generation.phoneme_codepoints = phonemes.data();
  generation.phoneme_codepoints_lens = lengths.data();
  generation.phoneme_codepoints_num_sentences = static_cast<std::int32_t>(lengths.size());
  std::vector<std::int16_t> samples;
  int rate = 0;
  {
    // Held for the model's run and the copying of its samples; phonemes are made before it and
    // resampling comes after, so other callers wait no longer than needed.
    std::lock_guard lock(mutex_);
    const SherpaOnnxGeneratedAudio* audio = SherpaOnnxOfflineTtsGenerateWithConfig(tts_, "", &generation, nullptr, nullptr);
    if (!audio) throw VoiceError("the voice " + voice_.name + " could not speak the text");
    // A negative count would turn into a huge size when cast, so it becomes zero.
    samples.resize(static_cast<std::size_t>(std::max(audio->n, 0)));
    // Clamped before scaling, so that 1.2 becomes 32767 and does not overflow 16 bits; 0.5 gives
    // 16383.5, rounded to 16384.
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(audio->samples[i], -1.0f, 1.0f) * 32767.0f));
    rate = audio->sample_rate;
    // The audio belongs to sherpa-onnx's allocation: samples and rate are copied out before this
    // frees it.
    SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
  }
  return resample_to_speech_rate(samples, rate);
}

}  // namespace parlowick::service
