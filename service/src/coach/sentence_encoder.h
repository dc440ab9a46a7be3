#pragma once

// A sentence-embedding model of the sentence-transformers kind (a BERT encoder, then mean
// pooling, then normalisation when the model asks for it), run in the service's own C++ over
// its safetensors weights.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "coach/text_tokenizer.h"

namespace parlowick::service::coach {

struct EncoderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The files a sentence-transformers model folder (or a hub snapshot) holds that the encoder reads.
const std::vector<std::string>& sentence_model_files();

class SentenceEncoder {
 public:
  // Reads the folder's sentence_model_files().
  // Throws EncoderError with why.
  explicit SentenceEncoder(const std::filesystem::path& folder);

  // The sentence's embedding: its tokens' mean, of unit length when modules.json ends in a
  // Normalize step. Thread-safe: the model is not changed.
  std::vector<float> embed(const std::string& text) const;
  std::size_t dimension() const { return hidden_; }

 private:
  struct Layer {
    std::vector<float> q, q_b, k, k_b, v, v_b, out, out_b, ln1, ln1_b, up, up_b, down, down_b, ln2, ln2_b;
  };
  TextTokenizer tokenizer_;
  std::size_t hidden_ = 0, heads_ = 0, intermediate_ = 0, max_tokens_ = 0;
  float eps_ = 1e-12f;
  bool normalize_ = false;
  std::vector<float> words_, positions_, token_type_, ln_, ln_b_;
  std::vector<Layer> layers_;
};

// The cosine similarity of two embeddings of the same dimension.
float cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace parlowick::service::coach
