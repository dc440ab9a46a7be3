// The sentence encoder's forward pass: embeddings, post-norm BERT layers, mean pooling.

#include "coach/sentence_encoder.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "models/safetensors.h"

namespace parlowick::service::coach {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns a sentence into one vector with a BERT encoder. The SentenceEncoder constructor checks the
// folder's JSON files against what the forward pass implements, then copies the weights into flat
// float arrays. embed() tokenizes, sends the token rows through each layer by way of linear(),
// dot() and layer_norm(), and averages them; cosine() compares two such results. Token matrices
// are row-major, with hidden_ floats per token between the steps. What goes wrong while loading is
// thrown as EncoderError.
Json read_json(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw EncoderError(file.string() + " cannot be opened");
  // With exceptions off, a syntax error gives a discarded value instead of a throw. The
  // constructor makes its first three reads outside its try block, so a Json exception would
  // escape from there untranslated.
  Json doc = Json::parse(in, nullptr, false);
  if (doc.is_discarded()) throw EncoderError(file.string() + " is not JSON");
  return doc;
}

// The product that every layer spends its time in; the recogniser already needs AVX2 and FMA.
__attribute__((target("avx2,fma"))) float dot(const float* a, const float* b, std::size_t n) {
  // Two sums of eight lanes take 16 floats a step, so that one multiply-add need not wait for the
  // one before. With n = 35, two steps cover 32 products and the scalar loop adds the last 3. The
  // loads are unaligned, as callers pass pointers into the middle of rows.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  __m256 s = _mm256_add_ps(s0, s1);
  // Folds eight lanes into one: the upper half is added to the lower, then two horizontal adds go
  // from four to two to one.
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_hadd_ps(h, h);
  h = _mm_hadd_ps(h, h);
  float total = _mm_cvtss_f32(h);
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

// y[t] = W x[t] + b for `tokens` rows; W is [out][in] as the weights store it.
std::vector<float> linear(const std::vector<float>& x, std::size_t tokens, const std::vector<float>& w,
                          const std::vector<float>& b) {
  // The widths come from the sizes alone: 6 weights and 2 biases mean 3 inputs and 2 outputs. The
  // bias must not be empty, or this divides by zero.
  const std::size_t out = b.size(), in = w.size() / out;
  std::vector<float> y(tokens * out);
  for (std::size_t j = 0; j < out; ++j) {
    const float* row = w.data() + j * in;
    for (std::size_t t = 0; t < tokens; ++t) y[t * out + j] = b[j] + dot(row, x.data() + t * in, in);
  }
  return y;
}

void layer_norm(std::vector<float>& x, std::size_t width, const std::vector<float>& g, const std::vector<float>& b,
                float eps) {
  // Each row is normalised by itself, so x.size() must be a multiple of width. A row {1, 3} has
  // mean 2 and variance 1 and becomes about {-1, 1} before the gain g and the offset b. In a
  // constant row the variance is 0; eps keeps the root above zero, and the row comes out as b.
  for (std::size_t at = 0; at < x.size(); at += width) {
    float* v = x.data() + at;
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < width; ++i) mean += v[i];
    mean /= static_cast<double>(width);
    for (std::size_t i = 0; i < width; ++i) var += (v[i] - mean) * (v[i] - mean);
    var /= static_cast<double>(width);
    const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    for (std::size_t i = 0; i < width; ++i) v[i] = (v[i] - static_cast<float>(mean)) * inv * g[i] + b[i];
  }
}

}  // namespace

const std::vector<std::string>& sentence_model_files() {
  static const std::vector<std::string> FILES = {"config.json", "tokenizer.json", "modules.json",
                                                 "1_Pooling/config.json", "sentence_bert_config.json",
                                                 "model.safetensors"};
  return FILES;
}

SentenceEncoder::SentenceEncoder(const fs::path& folder)
    : tokenizer_([&] {
        // The lambda gives the member initialiser a try block, so that callers meet a tokenizer
        // failure as an EncoderError too.
        try {
          return TextTokenizer::from_file(folder / "tokenizer.json");
        } catch (const TokenizerError& e) {
          throw EncoderError(e.what());
        }
      }()) {
  const Json config = read_json(folder / "config.json");
  const Json pooling = read_json(folder / "1_Pooling" / "config.json");
  const Json modules = read_json(folder / "modules.json");
  try {
    // embed() has these choices built in. A missing model_type or hidden_act is refused, while a
    // missing position type counts as absolute.
    if (config.value("model_type", "") != "bert" || config.value("hidden_act", "") != "gelu" ||
        config.value("position_embedding_type", "absolute") != "absolute")
      throw EncoderError(folder.string() + " is not a BERT model with GELU and absolute positions");
    if (!pooling.value("pooling_mode_mean_tokens", false))
      throw EncoderError(folder.string() + " pools otherwise than by the mean of its tokens");
    hidden_ = config.at("hidden_size").get<std::size_t>();
    heads_ = config.at("num_attention_heads").get<std::size_t>();
    intermediate_ = config.at("intermediate_size").get<std::size_t>();
    eps_ = config.value("layer_norm_eps", 1e-12f);
    max_tokens_ = config.at("max_position_embeddings").get<std::size_t>();
    // The smaller limit wins: 512 positions and a max_seq_length of 256 give 256. embed() indexes
    // positions_ by token number, so the limit must not exceed the rows of that table.
    max_tokens_ = std::min(max_tokens_, read_json(folder / "sentence_bert_config.json").value("max_seq_length", max_tokens_));
    // A Normalize step anywhere in the list switches this on, not just as the last one.
    for (const auto& m : modules) normalize_ = normalize_ || m.value("type", "").ends_with(".Normalize");
    if (hidden_ == 0 || heads_ == 0 || hidden_ % heads_ != 0) throw EncoderError(folder.string() + ": bad attention shape");

    auto tensors = models::read_safetensors(folder / "model.safetensors");
    const auto vocab = config.at("vocab_size").get<std::int64_t>();
    const auto h = static_cast<std::int64_t>(hidden_), f = static_cast<std::int64_t>(intermediate_);
    // Each tensor is let go once copied out, so that the file's bytes and the floats overlap little.
    auto take = [&](const std::string& name, std::vector<std::int64_t> shape) {
      auto v = models::f32_tensor(tensors, name, shape);
      tensors.erase(name);
      return v;
    };
    words_ = take("embeddings.word_embeddings.weight", {vocab, h});
    // The position count is read from the config again because max_tokens_ may be lower by now,
    // while the tensor keeps its full number of rows.
    positions_ = take("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(config.at("max_position_embeddings").get<std::size_t>()), h});
    token_type_ = take("embeddings.token_type_embeddings.weight", {config.value("type_vocab_size", std::int64_t{2}), h});
    ln_ = take("embeddings.LayerNorm.weight", {h});
    ln_b_ = take("embeddings.LayerNorm.bias", {h});
    const auto layers = config.at("num_hidden_layers").get<std::size_t>();
    for (std::size_t i = 0; i < layers; ++i) {
      const std::string p = "encoder.layer." + std::to_string(i) + ".";
      Layer l;
      l.q = take(p + "attention.self.query.weight", {h, h});
      l.q_b = take(p + "attention.self.query.bias", {h});
      l.k = take(p + "attention.self.key.weight", {h, h});
      l.k_b = take(p + "attention.self.key.bias", {h});
      l.v = take(p + "attention.self.value.weight", {h, h});
      l.v_b = take(p + "attention.self.value.bias", {h});
      l.out = take(p + "attention.output.dense.weight", {h, h});
      l.out_b = take(p + "attention.output.dense.bias", {h});
      l.ln1 = take(p + "attention.output.LayerNorm.weight", {h});
      l.ln1_b = take(p + "attention.output.LayerNorm.bias", {h});
      // Shapes are [out][in], as linear() expects: up widens h to f, down brings f back to h.
      l.up = take(p + "intermediate.dense.weight", {f, h});
      l.up_b = take(p + "intermediate.dense.bias", {f});
      l.down = take(p + "output.dense.weight", {h, f});
      l.down_b = take(p + "output.dense.bias", {h});
      l.ln2 = take(p + "output.LayerNorm.weight", {h});
      l.ln2_b = take(p + "output.LayerNorm.bias", {h});
      layers_.push_back(std::move(l));
    }
  } catch (const models::SafetensorsError& e) {
    throw EncoderError(folder.string() + ": " + e.what());
  } catch (const Json::exception& e) {
    throw EncoderError(folder.string() + ": its config is not one this service reads: " + e.what());
  }
}

std::vector<float> SentenceEncoder::embed(const std::string& text) const {
  const auto ids = tokenizer_.encode(text, max_tokens_);
  const std::size_t n = ids.size(), h = hidden_, d = hidden_ / heads_;
  const std::size_t vocab = words_.size() / h;
  std::vector<float> x(n * h);
  for (std::size_t t = 0; t < n; ++t) {
    // An id outside the vocabulary takes row 0 instead of reading past the table; a negative one
    // would become a huge size_t and end there as well.
    const auto id = static_cast<std::size_t>(ids[t]) < vocab ? static_cast<std::size_t>(ids[t]) : 0;
    // Only the first token-type row is used, as the text is a single segment.
    for (std::size_t i = 0; i < h; ++i) x[t * h + i] = words_[id * h + i] + positions_[t * h + i] + token_type_[i];
  }
  layer_norm(x, h, ln_, ln_b_, eps_);
  // Keeps the attention scores from growing with the head's width; d = 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  std::vector<float> ctx(n * h), scores(n), qh(d), kh(n * d);
  for (const auto& l : layers_) {
    const auto q = linear(x, n, l.q, l.q_b), k = linear(x, n, l.k, l.k_b), v = linear(x, n, l.v, l.v_b);
    for (std::size_t head = 0; head < heads_; ++head) {
      const std::size_t off = head * d;
      // Packs this head's keys side by side, so that the scoring loop reads them without striding
      // over the other heads.
      for (std::size_t s = 0; s < n; ++s) std::copy_n(k.data() + s * h + off, d, kh.data() + s * d);
      for (std::size_t t = 0; t < n; ++t) {
        float top = -INFINITY;
        for (std::size_t s = 0; s < n; ++s) {
          scores[s] = dot(q.data() + t * h + off, kh.data() + s * d, d) * scale;
          top = std::max(top, scores[s]);
        }
        float sum = 0;
        // Softmax with the top score subtracted first: the largest exponential is 1, so nothing
        // overflows and the sum cannot be 0. Scores 2 and 0 become 1 and 0.135, hence weights of
        // 0.88 and 0.12.
        for (auto& sc : scores) sum += (sc = std::exp(sc - top));
        float* c = ctx.data() + t * h + off;
        // ctx is reused from layer to layer, so the slice must be cleared before adding to it.
        std::fill_n(c, d, 0.0f);
        for (std::size_t s = 0; s < n; ++s) {
          const float p = scores[s] / sum;
          const float* vs = v.data() + s * h + off;
          for (std::size_t i = 0; i < d; ++i) c[i] += p * vs[i];
        }
      }
    }
    auto attended = linear(ctx, n, l.out, l.out_b);
    // x must still hold the layer's input here: it is added back before the normalisation, not
    // after.
    for (std::size_t i = 0; i < x.size(); ++i) attended[i] += x[i];
    layer_norm(attended, h, l.ln1, l.ln1_b, eps_);
    auto up = linear(attended, n, l.up, l.up_b);
    // GELU in its exact form with erf, not the tanh approximation: 1 becomes about 0.841.
    for (auto& u : up) u = 0.5f * u * (1.0f + std::erf(u * static_cast<float>(M_SQRT1_2)));
    x = linear(up, n, l.down, l.down_b);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += attended[i];
    layer_norm(x, h, l.ln2, l.ln2_b, eps_);
  }
  std::vector<float> pooled(h, 0.0f);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t i = 0; i < h; ++i) pooled[i] += x[t * h + i];
  for (auto& p : pooled) p /= static_cast<float>(n);
  if (normalize_) {
    double norm = 0;
    for (auto p : pooled) norm += static_cast<double>(p) * p;
    // {3, 4} has a squared length of 25 and is scaled by 0.2 to {0.6, 0.8}; an all-zero vector
    // stays zero.
    const auto inv = static_cast<float>(norm > 0 ? 1.0 / std::sqrt(norm) : 0.0);
    for (auto& p : pooled) p *= inv;
  }
  return pooled;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Different sizes or empty vectors count as unrelated instead of being read out of bounds.
  if (a.size() != b.size() || a.empty()) return 0;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  // Dividing by both lengths makes this work for embeddings that were not normalised: {1, 0} and
  // {1, 1} give 0.707. A zero vector gives 0.
  return aa > 0 && bb > 0 ? static_cast<float>(ab / std::sqrt(aa * bb)) : 0.0f;
}

}  // namespace parlowick::service::coach
