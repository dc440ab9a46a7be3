// The Hugging Face Whisper files to whisper.cpp's ggml format: the same layout as whisper.cpp's own
// conversion scripts write, computed here in C++.

#include "models/whisper_convert.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/os_error.h"
#include "ggml.h"

namespace parlowick::service::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes a Hugging Face Whisper model out as one ggml file for whisper.cpp: parameters, mel filter
// bank, vocabulary, then the tensors under their new names. The weights are memory-mapped, and the
// tensor table points into that mapping, so data goes from the mapped file through small
// conversion buffers to the output. The sections have no index, so their order and the width of
// each number are the format. Output goes to a temporary file that is renamed into place at the
// end; a failure at any step is thrown, and the partial file is removed.
static_assert(std::endian::native == std::endian::little, "the ggml and safetensors files are little-endian");

constexpr std::int32_t GGML_MAGIC = 0x67676d6c;  // "ggml"
constexpr std::int32_t FTYPE_F16 = 1;            // 2-D and 3-D weights in F16, the rest in F32
constexpr std::int32_t TENSOR_F32 = 0;
constexpr std::int32_t TENSOR_F16 = 1;
constexpr int SAMPLE_RATE = 16000;
// At 16000 Hz, 400 samples span 25 ms and give 1 + 400 / 2 = 201 frequency bins, 40 Hz apart.
constexpr int N_FFT = 400;
constexpr const char* FILES[] = {"config.json", "model.safetensors", "vocab.json"};

json read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConvertError("cannot read " + file.string() + ": " + os_error_text(errno));
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw ConvertError(file.string() + " is not valid JSON: " + e.what());
  }
}

// A missing key, a fraction, zero, a negative number and one beyond INT32_MAX are all refused
// here, so the callers can write the value as a 32-bit field or size arrays with it.
std::int32_t config_int(const json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > INT32_MAX)
    throw ConvertError(std::string("config.json has no positive whole number \"") + key + "\"");
  return it->get<std::int32_t>();
}

// A read-only mapping of a whole file.
class Mapped {
 public:
  explicit Mapped(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ConvertError("cannot read " + file.string() + ": " + os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // close() may overwrite errno, so the cause is saved first; the same is done after mmap
      // below.
      const int err = errno;
      ::close(fd);
      throw ConvertError("cannot read " + file.string() + ": " + os_error_text(err));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero. An empty file therefore maps nothing and leaves data() null,
    // and read_safetensors rejects it by size before it looks at the data.
    if (size_ > 0) {
      void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      const int err = errno;
      ::close(fd);
      if (data == MAP_FAILED) throw ConvertError("cannot read " + file.string() + ": " + os_error_text(err));
      data_ = static_cast<const char*>(data);
    } else {
      ::close(fd);
    }
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  // The object owns the mapping, and a copy would unmap it a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class DType { f32, f16, bf16 };

// A view, not a copy: `data` points into the Mapped file, which must outlive the tensor.
struct Tensor {
  DType dtype;
  std::vector<std::int64_t> shape;  // outermost first, as safetensors and numpy write it
  const char* data;
  std::size_t count;  // elements
};

// The tensors of a safetensors file: an 8-byte header length, the JSON header, then the data.
std::map<std::string, Tensor> read_safetensors(const Mapped& file, const std::string& name) {
  auto bad = [&](const std::string& why) { return ConvertError(name + " is not a valid safetensors file: " + why); };
  if (file.size() < 8) throw bad("it is shorter than its header");
  std::uint64_t header_size = 0;
  std::memcpy(&header_size, file.data(), 8);
  // The size is known to be at least 8 here, so the subtraction cannot wrap, and a huge length
  // fails before the header is parsed.
  if (header_size > file.size() - 8) throw bad("its header is longer than the file");
  json header;
  try {
    header = json::parse(std::string_view(file.data() + 8, header_size));
  } catch (const json::exception& e) {
    throw bad(e.what());
  }
  if (!header.is_object()) throw bad("its header is not a JSON object");
  const std::size_t data_start = 8 + header_size;
  const std::size_t data_size = file.size() - data_start;
  std::map<std::string, Tensor> tensors;
  for (const auto& [key, entry] : header.items()) {
    if (key == "__metadata__") continue;
    try {
      const std::string dtype = entry.at("dtype").get<std::string>();
      Tensor t{};
      std::size_t element = 0;
      // The three float types accepted are those write_tensor can convert; integer tensors and F64
      // stop the conversion.
      if (dtype == "F32") {
        t.dtype = DType::f32, element = 4;
      } else if (dtype == "F16") {
        t.dtype = DType::f16, element = 2;
      } else if (dtype == "BF16") {
        t.dtype = DType::bf16, element = 2;
      } else {
        throw bad(key + " is of type " + dtype + ", not F32, F16 or BF16");
      }
      // Starting from 1 gives a scalar, whose shape is empty, its one element.
      t.count = 1;
      for (const auto& dim : entry.at("shape")) {
        const auto n = dim.get<std::int64_t>();
        if (n <= 0 || n > INT32_MAX) throw bad(key + " has a dimension of " + std::to_string(n));
        t.shape.push_back(n);
        t.count *= static_cast<std::size_t>(n);
      }
      const auto& offsets = entry.at("data_offsets");
      const auto begin = offsets.at(0).get<std::uint64_t>();
      const auto end = offsets.at(1).get<std::uint64_t>();
      // An F16 tensor of shape [384,80,3] has 92160 elements and must span exactly 184320 bytes.
      // The order of the tests keeps end - begin from wrapping.
      if (begin > end || end > data_size || end - begin != t.count * element)
        throw bad(key + "'s data lies outside the file or does not fit its shape");
      // The offsets in the header are relative to the first byte after it.
      t.data = file.data() + data_start + begin;
      tensors.emplace(key, std::move(t));
    } catch (const json::exception& e) {
      throw bad(key + ": " + e.what());
    }
  }
  return tensors;
}

// whisper.cpp's name for a tensor of the Hugging Face model; none for one it does without.
std::optional<std::string> ggml_name(const std::string& hf) {
  // The output projection is the token embedding, which whisper.cpp uses for both.
  if (hf == "proj_out.weight") return std::nullopt;
  // An unknown tensor is an error rather than skipped, so a model variant with extra weights does
  // not turn into a file that silently lacks them.
  if (!hf.starts_with("model.")) throw ConvertError("model.safetensors holds " + hf + ", which whisper.cpp has no place for");
  const std::string name = hf.substr(6);
  static const std::map<std::string, std::string> whole{
      {"encoder.layer_norm.weight", "encoder.ln_post.weight"},
      {"encoder.layer_norm.bias", "encoder.ln_post.bias"},
      {"encoder.embed_positions.weight", "encoder.positional_embedding"},
      {"decoder.layer_norm.weight", "decoder.ln.weight"},
      {"decoder.layer_norm.bias", "decoder.ln.bias"},
      {"decoder.embed_positions.weight", "decoder.positional_embedding"},
      {"decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
      {"encoder.conv1.weight", "encoder.conv1.weight"},
      {"encoder.conv1.bias", "encoder.conv1.bias"},
      {"encoder.conv2.weight", "encoder.conv2.weight"},
      {"encoder.conv2.bias", "encoder.conv2.bias"},
  };
  // Names without a layer number are looked up whole; what is left has to follow the layer pattern
  // below.
  if (const auto it = whole.find(name); it != whole.end()) return it->second;
  // "{encoder|decoder}.layers.{i}.{part}.{weight|bias}"
  static const std::map<std::string, std::string> parts{
      {"self_attn.q_proj", "attn.query"},
      {"self_attn.k_proj", "attn.key"},
      {"self_attn.v_proj", "attn.value"},
      {"self_attn.out_proj", "attn.out"},
      {"self_attn_layer_norm", "attn_ln"},
      {"encoder_attn.q_proj", "cross_attn.query"},
      {"encoder_attn.k_proj", "cross_attn.key"},
      {"encoder_attn.v_proj", "cross_attn.value"},
      {"encoder_attn.out_proj", "cross_attn.out"},
      {"encoder_attn_layer_norm", "cross_attn_ln"},
      {"fc1", "mlp.0"},
      {"fc2", "mlp.2"},
      {"final_layer_norm", "mlp_ln"},
  };
  for (const std::string stack : {"encoder", "decoder"}) {
    const std::string prefix = stack + ".layers.";
    if (!name.starts_with(prefix)) continue;
    const auto index_end = name.find('.', prefix.size());
    // A part may itself contain a dot, so the name is cut at the dot after the index and at the
    // last dot. "encoder.layers.3.self_attn.q_proj.weight" splits into 3, "self_attn.q_proj" and
    // "weight", and becomes "encoder.blocks.3.attn.query.weight".
    const auto last_dot = name.rfind('.');
    // Either there is no dot after the index, or it is also the last one and no part lies between.
    // Each break in this loop leads to the error at the end.
    if (index_end == std::string::npos || last_dot <= index_end) break;
    const std::string index = name.substr(prefix.size(), index_end - prefix.size());
    const std::string part = name.substr(index_end + 1, last_dot - index_end - 1);
    const std::string kind = name.substr(last_dot + 1);
    const auto it = parts.find(part);
    if (it == parts.end() || (kind != "weight" && kind != "bias") || index.empty() ||
        index.find_first_not_of("0123456789") != std::string::npos)
      break;
    return stack + ".blocks." + index + "." + it->second + "." + kind;
  }
  throw ConvertError("model.safetensors holds " + hf + ", which whisper.cpp has no place for");
}

// Writes the ggml file piece by piece; a failed write shows at close().
class Output {
 public:
  explicit Output(const fs::path& path) : path_(path), file_(std::fopen(path.c_str(), "wbe")) {
    if (!file_) throw ConvertError("cannot write " + path.string() + ": " + os_error_text(errno));
    // A buffer of 1 MiB gathers the many four-byte writes and short tokens into few system calls.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Output() {
    // Reached with an open file only when an exception cut the writing short; close() clears the
    // pointer.
    if (file_) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void bytes(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) fail(errno);
  }
  void i32(std::int32_t value) { bytes(&value, sizeof value); }
  void close() {
    // The data is forced to disk before the caller renames the file, so the final name should not
    // appear after a crash with contents that were never stored.
    const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    const int err = errno;
    const bool closed = std::fclose(file_) == 0;
    // Cleared before fail() can throw: fclose releases the stream even when it reports an error,
    // and the destructor must not close it again.
    file_ = nullptr;
    if (!flushed || !closed) fail(err);
  }

 private:
  [[noreturn]] void fail(int err) { throw ConvertError("cannot write " + path_.string() + ": " + os_error_text(err)); }
  fs::path path_;
  std::FILE* file_;
};

// The fields have no names in the file, so a reader tells them apart by position alone. d_model is
// written twice, as the width of the audio and of the text side.
void write_hparams(Output& out, const json& config) {
  out.i32(GGML_MAGIC);
  out.i32(config_int(config, "vocab_size"));               // n_vocab
  out.i32(config_int(config, "max_source_positions"));     // n_audio_ctx
  out.i32(config_int(config, "d_model"));                  // n_audio_state
  out.i32(config_int(config, "encoder_attention_heads"));  // n_audio_head
  out.i32(config_int(config, "encoder_layers"));           // n_audio_layer
  out.i32(config_int(config, "max_target_positions"));     // n_text_ctx
  out.i32(config_int(config, "d_model"));                  // n_text_state
  out.i32(config_int(config, "decoder_attention_heads"));  // n_text_head
  out.i32(config_int(config, "decoder_layers"));           // n_text_layer
  out.i32(config_int(config, "num_mel_bins"));             // n_mels
  out.i32(FTYPE_F16);
}

void write_mel_filters(Output& out, int n_mels) {
  const std::vector<float> filters = whisper_mel_filters(n_mels);
  out.i32(n_mels);
  // The filter bank is preceded by its dimensions, rows first: 80 mels give 80, 201 and then 80 *
  // 201 floats.
  out.i32(1 + N_FFT / 2);
  out.bytes(filters.data(), filters.size() * sizeof(float));
}

// The tokens of vocab.json in id order, each as its bytes.
void write_vocabulary(Output& out, const json& vocab, std::int32_t n_vocab) {
  if (!vocab.is_object() || vocab.empty()) throw ConvertError("vocab.json is not an object of tokens and their ids");
  // One slot per token. As many distinct ids within range as there are slots must fill each of
  // them, which is why the writing loop can dereference the tokens without a test.
  std::vector<std::optional<std::string>> tokens(vocab.size());
  for (const auto& [token, id_value] : vocab.items()) {
    if (!id_value.is_number_integer()) throw ConvertError("vocab.json gives " + token + " an id that is not a number");
    const auto id = id_value.get<std::int64_t>();
    // Rejects gaps and repeats: among three tokens, an id of 3 is out of range, and a second id of
    // 1 finds its slot taken.
    if (id < 0 || id >= static_cast<std::int64_t>(tokens.size()) || tokens[id])
      throw ConvertError("vocab.json's ids are not the numbers 0 to " + std::to_string(tokens.size() - 1));
    tokens[id] = token_bytes(token);
  }
  if (static_cast<std::int64_t>(tokens.size()) > n_vocab)
    throw ConvertError("vocab.json has more tokens than config.json's vocab_size");
  // whisper.cpp names the special tokens that follow itself.
  out.i32(static_cast<std::int32_t>(tokens.size()));
  for (const auto& token : tokens) {
    // Tokens are length-prefixed because their bytes are arbitrary and may include zero.
    out.i32(static_cast<std::int32_t>(token->size()));
    out.bytes(token->data(), token->size());
  }
}

void write_tensor(Output& out, const std::string& name, const Tensor& t) {
  std::vector<std::int64_t> shape = t.shape;
  const bool conv_bias = name == "encoder.conv1.bias" || name == "encoder.conv2.bias";
  if (conv_bias) shape.push_back(1);  // whisper.cpp adds it as a column: [n, 1]
  // The positional embeddings stay in F32 despite their two dimensions, as do the convolution
  // biases with their added one.
  const bool positional = name == "encoder.positional_embedding" || name == "decoder.positional_embedding";
  const bool f16 = shape.size() >= 2 && !conv_bias && !positional;
  out.i32(static_cast<std::int32_t>(shape.size()));
  out.i32(static_cast<std::int32_t>(name.size()));
  out.i32(f16 ? TENSOR_F16 : TENSOR_F32);
  // ggml lists the innermost dimension first, the reverse of safetensors. A shape of [384,80,3] is
  // written as 3, 80, 384; the data itself keeps its order.
  for (auto dim = shape.rbegin(); dim != shape.rend(); ++dim) out.i32(static_cast<std::int32_t>(*dim));
  out.bytes(name.data(), name.size());

  // Row by row: a whole embedding converted at once would double the memory it takes.
  constexpr std::size_t PIECE = 1 << 16;
  std::vector<float> f32(PIECE);
  std::vector<ggml_fp16_t> half(PIECE);
  for (std::size_t start = 0; start < t.count; start += PIECE) {
    // The pieces ignore row boundaries, since the conversion works element by element. An
    // embedding of 51865 * 384 = 19916160 elements takes 304 pieces, the last with 58752.
    const std::size_t n = std::min(PIECE, t.count - start);
    // F16 to F16 needs no conversion, so the mapped bytes go straight out. Other combinations pass
    // through F32, also when the target is F16.
    if (f16 && t.dtype == DType::f16) {
      out.bytes(t.data + start * 2, n * 2);
      continue;
    }
    switch (t.dtype) {
      case DType::f32: std::memcpy(f32.data(), t.data + start * 4, n * 4); break;
      case DType::f16:
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(t.data) + start, f32.data(), static_cast<std::int64_t>(n));
        break;
      case DType::bf16:
        ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(t.data) + start, f32.data(), static_cast<std::int64_t>(n));
        break;
    }
    if (f16) {
      ggml_fp32_to_fp16_row(f32.data(), half.data(), static_cast<std::int64_t>(n));
      out.bytes(half.data(), n * sizeof(ggml_fp16_t));
    } else {
      out.bytes(f32.data(), n * sizeof(float));
    }
  }
}

// Slaney's mel scale, as librosa computes it with htk=False: linear below 1 kHz, logarithmic above.
constexpr double F_SP = 200.0 / 3;
constexpr double MIN_LOG_HZ = 1000.0;
// 1000 / (200 / 3) = 15 mels, the point where the two branches of the scale meet.
constexpr double MIN_LOG_MEL = MIN_LOG_HZ / F_SP;
// The logarithmic part takes 27 mels for a factor of 6.4, so 42 mels correspond to 6400 Hz.
const double LOG_STEP = std::log(6.4) / 27.0;

double hz_to_mel(double hz) { return hz < MIN_LOG_HZ ? hz / F_SP : MIN_LOG_MEL + std::log(hz / MIN_LOG_HZ) / LOG_STEP; }
// The exact inverse of hz_to_mel, branch by branch; changing one without the other would shift the
// filters' edges.
double mel_to_hz(double mel) { return mel < MIN_LOG_MEL ? mel * F_SP : MIN_LOG_HZ * std::exp(LOG_STEP * (mel - MIN_LOG_MEL)); }

// GPT-2's bytes_to_unicode: printable Latin-1 bytes stand for themselves, the others for 256 and up.
const std::array<char32_t, 256>& byte_to_unicode() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    char32_t next = 256;
    // The replacements are handed out in byte order, so the loop must run upwards. Bytes 0 to 32
    // get 256 to 288, which makes the space U+0120; the 68 bytes without a character of their own
    // end at U+0143.
    for (int b = 0; b < 256; ++b) t[b] = printable(b) ? static_cast<char32_t>(b) : next++;
    return t;
  }();
  return table;
}

}  // namespace

std::vector<float> whisper_mel_filters(int n_mels) {
  const int n_bins = 1 + N_FFT / 2;
  std::vector<double> fft_freqs(n_bins);
  // Bin k lies at k * 8000 / 200 = 40k Hz, from 0 up to the Nyquist frequency.
  for (int k = 0; k < n_bins; ++k) fft_freqs[k] = static_cast<double>(k) * (SAMPLE_RATE / 2.0) / (n_bins - 1);
  // n_mels + 2 points evenly spaced in mels from 0 Hz to the Nyquist frequency.
  std::vector<double> mel_f(n_mels + 2);
  const double max_mel = hz_to_mel(SAMPLE_RATE / 2.0);
  // For 80 mels, 8000 Hz is about 45.25 mels, so the points are some 0.559 mels apart, which is
  // about 37.24 Hz in the linear part. The two extra points are the outer edges of the first and
  // last filter.
  for (int i = 0; i < n_mels + 2; ++i) mel_f[i] = mel_to_hz(max_mel * i / (n_mels + 1));
  std::vector<float> weights(static_cast<std::size_t>(n_mels) * n_bins);
  for (int i = 0; i < n_mels; ++i) {
    const double lower_width = mel_f[i + 1] - mel_f[i];
    const double upper_width = mel_f[i + 2] - mel_f[i + 1];
    const double enorm = 2.0 / (mel_f[i + 2] - mel_f[i]);  // Slaney: each filter's area is constant
    for (int k = 0; k < n_bins; ++k) {
      const double lower = (fft_freqs[k] - mel_f[i]) / lower_width;
      const double upper = (mel_f[i + 2] - fft_freqs[k]) / upper_width;
      // The smaller of the rising and falling slope forms a triangle, and the maximum cuts it off
      // at zero outside. For the first of 80 filters, with edges at 0 and 74.48 Hz, the bin at 40
      // Hz gets min(1.074, 0.926) * 0.02685, about 0.0249.
      weights[static_cast<std::size_t>(i) * n_bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return weights;
}

// Undoes the table above: each character of the token stands for one byte of the real text. "Ġthe"
// starts with the bytes C4 A0, which decode to U+0120 and thus to a space, giving " the".
std::string token_bytes(std::string_view token) {
  static const std::map<char32_t, char> decoder = [] {
    std::map<char32_t, char> d;
    const auto& table = byte_to_unicode();
    for (int b = 0; b < 256; ++b) d[table[b]] = static_cast<char>(b);
    return d;
  }();
  std::string bytes;
  for (std::size_t i = 0; i < token.size();) {
    // One UTF-8 sequence; the table's characters are all below U+0800.
    const auto c = static_cast<unsigned char>(token[i]);
    char32_t cp = 0;
    if (c < 0x80) {
      cp = c, i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < token.size() && (static_cast<unsigned char>(token[i + 1]) & 0xC0) == 0x80) {
      cp = (static_cast<char32_t>(c & 0x1F) << 6) | (static_cast<unsigned char>(token[i + 1]) & 0x3F), i += 2;
    } else {
      // A value outside the table, so the lookup below throws. That also ends the loop, as i is
      // not advanced here.
      cp = 0xFFFFFFFF;
    }
    const auto it = decoder.find(cp);
    if (it == decoder.end()) throw ConvertError("vocab.json's token \"" + std::string(token) + "\" is not in GPT-2's byte encoding");
    bytes += it->second;
  }
  return bytes;
}

// Lets the caller ask without an exception whether the files convert_whisper insists on are there.
bool holds_whisper_snapshot(const fs::path& dir) {
  for (const char* file : FILES)
    if (!fs::is_regular_file(dir / file)) return false;
  return true;
}

void convert_whisper(const fs::path& snapshot, const fs::path& out) {
  for (const char* file : FILES)
    if (!fs::is_regular_file(snapshot / file)) throw ConvertError(snapshot.string() + " holds no " + file);
  const json config = read_json(snapshot / "config.json");
  if (config.value("model_type", "") != "whisper")
    throw ConvertError(snapshot.string() + " holds no Whisper model (config.json's model_type is not \"whisper\")");
  const json vocab = read_json(snapshot / "vocab.json");
  // Declared before the tensors, whose pointers lead into this mapping, so that it is destroyed
  // after them.
  const Mapped weights(snapshot / "model.safetensors");
  const auto tensors = read_safetensors(weights, (snapshot / "model.safetensors").string());

  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec) throw ConvertError("cannot create " + out.parent_path().string() + ": " + ec.message());
  fs::path temp = out;
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the name in one step. The process id keeps two processes converting the same model
  // from writing into one file.
  temp += ".tmp-" + std::to_string(::getpid());
  try {
    // Lives inside the try block, so that on an exception the file is already closed when the
    // handler removes it.
    Output file(temp);
    write_hparams(file, config);
    write_mel_filters(file, config_int(config, "num_mel_bins"));
    write_vocabulary(file, vocab, config_int(config, "vocab_size"));
    for (const auto& [hf_name, tensor] : tensors)
      if (const auto name = ggml_name(hf_name)) write_tensor(file, *name, tensor);
    // Must come before the rename: write errors held back by buffering surface here, while the
    // file still has its temporary name.
    file.close();
    fs::rename(temp, out, ec);
    if (ec) throw ConvertError("cannot write " + out.string() + ": " + ec.message());
  } catch (...) {
    // The error code overload keeps a failed removal from replacing the exception that is passed
    // on.
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace parlowick::service::models
