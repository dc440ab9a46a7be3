#pragma once

// The tokenizer of a sentence-embedding model, read from its tokenizer.json: BERT's WordPiece
// (lower-cased, accents stripped, punctuation split off) or a SentencePiece unigram vocabulary
// (its precompiled normalisation, "▁" word marks, the most probable segmentation).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlowick::service::coach {

struct TokenizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TextTokenizer {
 public:
  // Throws TokenizerError naming the file when it cannot be read or describes another kind.
  static TextTokenizer from_file(const std::filesystem::path& file);
  ~TextTokenizer();
  TextTokenizer(TextTokenizer&&) noexcept;
  TextTokenizer& operator=(TextTokenizer&&) noexcept;

  // The ids of `text` between the model's opening and closing tokens, at most `max_tokens` in all.
  std::vector<std::int32_t> encode(const std::string& text, std::size_t max_tokens) const;

  struct Impl;

 private:
  explicit TextTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlowick::service::coach
