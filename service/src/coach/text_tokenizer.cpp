// WordPiece and unigram tokenizers as a model's tokenizer.json describes them.

#include "coach/text_tokenizer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "crypto.h"

namespace parlowick::service::coach {
namespace {

using Json = nlohmann::json;

// UTF-8 decoding that never fails: a byte that starts no valid character stands for itself.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length; 0 marks a continuation byte or a byte from
    // 0xF8 up, which starts no character. For "é" (C3 A9), C3 >> 5 is 6, so n is 2 and cp starts
    // at 3; the second byte makes it 3 << 6 | 0x29 = 0xE9.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    // A character cut off by the end of the text is refused here, before the loop reads its
    // missing bytes.
    bool ok = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      ok = (b >> 6) == 2;
      cp = cp << 6 | (b & 0x3f);
    }
    out.push_back(ok ? cp : c);
    // After a bad byte only that byte is skipped, so a valid character right behind it is still
    // decoded.
    i += ok ? n : 1;
  }
  return out;
}

// Writes back what code_points read, except that a stray byte does not return as itself: 0xE9
// alone was passed on as U+00E9 and comes out as the two bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xa0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x202f || c == 0x205f || c == 0x1680;
}

// Tab, newline and carriage return are left out through is_space: bert_words drops control
// characters without ending the word, and these have to end it.
bool is_control(char32_t c) {
  return (c < 0x20 && !is_space(c)) || (c >= 0x7f && c < 0xa0) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         c == 0xfeff || c == 0xfffd;
}

// Unicode's punctuation (category P), as BERT splits it off: ASCII's symbols count too.
bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  static const std::pair<char32_t, char32_t> RANGES[] = {
      {0xA1, 0xA1},     {0xA7, 0xA7},     {0xAB, 0xAB},     {0xB6, 0xB7},     {0xBB, 0xBB},     {0xBF, 0xBF},
      {0x37E, 0x37E},   {0x387, 0x387},   {0x55A, 0x55F},   {0x589, 0x58A},   {0x5BE, 0x5BE},   {0x60C, 0x60D},
      {0x61B, 0x61B},   {0x61D, 0x61F},   {0x66A, 0x66D},   {0x6D4, 0x6D4},   {0x964, 0x965},   {0x2010, 0x2027},
      {0x2030, 0x2043}, {0x2045, 0x2051}, {0x2053, 0x205E}, {0x207D, 0x207E}, {0x2E00, 0x2E4F}, {0x3001, 0x3003},
      {0x3008, 0x3011}, {0x3014, 0x301F}, {0x30FB, 0x30FB}, {0xFE10, 0xFE19}, {0xFE30, 0xFE61}, {0xFF01, 0xFF03},
      {0xFF05, 0xFF0A}, {0xFF0C, 0xFF0F}, {0xFF1A, 0xFF1B}, {0xFF1F, 0xFF20}, {0xFF3B, 0xFF3D}, {0xFF3F, 0xFF3F},
      {0xFF5B, 0xFF5B}, {0xFF5D, 0xFF5D}, {0xFF5F, 0xFF65}};
  return std::any_of(std::begin(RANGES), std::end(RANGES), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Ideographs only: kana and Hangul are not in these ranges, so they stay joined in words like
// letters.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_combining_mark(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Lower case without accents, as BERT's uncased normaliser leaves a letter (Latin, Greek and
// Cyrillic; other scripts have no case, and what the table does not hold is kept).
char32_t uncased(char32_t c) {
  // The base letter of U+00C0 to U+024F once lower-cased and decomposed; '.' keeps the letter.
  static const char LATIN[] =
      "aaaaaa.ceeeeiiii.nooooo..uuuuy..aaaaaa.ceeeeiiii.nooooo..uuuuy.yaaaaaaccccccccdd"
      "..eeeeeeeeeegggggggghh..iiiiiiiii...jjkk.llllll....nnnnnn...oooooo..rrrrrrssssss"
      "sstttt..uuuuuuuuuuuuwwyyyzzzzzz.................................oo.............u"
      "u............................aaiioouuuuuuuuuu.aaaa....ggkkoooo..j...gg..nnaa...."
      "aaaaeeeeiiiioooorrrruuuusstt..hh......aaeeooooooooyy............................";
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0xC0 && c < 0x250) {
    // The table needs one character for each of the 400 code points of the range, as nothing else
    // bounds the index. É (U+00C9) is entry 9, an 'e'.
    if (const char base = LATIN[c - 0xC0]; base != '.') return static_cast<char32_t>(base);
    if (c <= 0xDE && c != 0xD7) return c + 0x20;  // Æ, Ø, Þ, Ð
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // These sixteen capitals lie further from their small letters than the main alphabet does: Ё is
  // U+0401 and ё U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// A unigram model leaves `ids` empty, since its ids are kept with the scores in Impl::pieces, but
// both kinds use `unk`.
struct Vocabulary {
  std::unordered_map<std::string, std::int32_t> ids;
  std::int32_t unk = 0;
};

// A double-array trie of SentencePiece's precompiled character map (darts-clone's units) with
// the normalised strings it points into.
class CharsMap {
 public:
  // The blob is a four-byte little-endian length of the trie, the trie's 32-bit units, then the
  // normalised strings. Numbers are put together byte by byte, so the host's byte order does not
  // matter. The errors do not name the file; from_file adds its name.
  explicit CharsMap(const std::string& blob) {
    if (blob.size() < 4) throw TokenizerError("its precompiled character map is empty");
    std::uint32_t trie_bytes = 0;
    for (int i = 3; i >= 0; --i) trie_bytes = trie_bytes << 8 | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
    // The subtraction cannot wrap, because a blob under four bytes was refused above.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) throw TokenizerError("its precompiled character map is malformed");
    units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < units_.size(); ++i) {
      std::uint32_t u = 0;
      for (int k = 3; k >= 0; --k) u = u << 8 | static_cast<unsigned char>(blob[4 + i * 4 + static_cast<std::size_t>(k)]);
      units_[i] = u;
    }
    normalized_ = blob.substr(4 + trie_bytes);
  }

  // What `piece` (one character's bytes) becomes, if the map changes it.
  std::optional<std::string> lookup(std::string_view piece) const {
    if (units_.empty()) return std::nullopt;
    // Unit 0 is the root. Each byte is XORed into the position to reach the child, and the child's
    // offset then leads to where its own children start.
    std::size_t pos = offset(units_[0]);
    std::optional<std::uint32_t> value;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const auto c = static_cast<unsigned char>(piece[i]);
      pos ^= c;
      // The array is shared by all nodes, so a child belongs to this path only if its label is the
      // byte just read. The label keeps bit 31, which is set in value units, so a value is never
      // taken for a byte.
      if (pos >= units_.size() || label(units_[pos]) != c) return std::nullopt;
      const std::uint32_t unit = units_[pos];
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      // The value sits where a child for byte 0 would be. It counts only at the last byte of
      // `piece`: a shorter key that is merely its beginning is no match.
      if (has_leaf(unit) && i + 1 == piece.size()) value = units_[pos] & 0x7fffffffU;
    }
    if (!value || *value >= normalized_.size()) return std::nullopt;
    // Each string ends at a zero byte, where c_str() stops the copy. An empty result is still a
    // match: the map deletes that character.
    return std::string(normalized_.c_str() + *value);
  }

 private:
  // Bit 9 says that the offset is stored in steps of 256: (1 << 9) >> 6 is 8, the extra shift. A
  // stored 3 means 3 without the bit and 768 with it.
  static std::size_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1U << 9)) >> 6); }
  static std::uint32_t label(std::uint32_t u) { return u & ((1U << 31) | 0xff); }
  static bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

}  // namespace

// Holds the data of either kind of model. from_file fills it and must set `kind`, on which
// encode() chooses its path; the encoding methods are const and change nothing here.
struct TextTokenizer::Impl {
  enum class Kind { wordpiece, unigram } kind;
  std::int32_t open_id = 0, close_id = 0;
  // WordPiece
  Vocabulary vocab;
  std::string prefix = "##";
  std::size_t max_word_chars = 100;
  bool lowercase = true;
  // Unigram
  std::unordered_map<std::string, std::pair<std::int32_t, double>> pieces;
  // In bytes, as it limits the substrings that unigram() tries; max_word_chars counts characters.
  std::size_t longest_piece = 0;
  double unk_score = 0;
  std::optional<CharsMap> charsmap;

  // The pre-tokens of BERT: words split at spaces, punctuation and CJK characters alone.
  std::vector<std::string> bert_words(const std::string& text) const {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    };
    for (char32_t c : code_points(text)) {
      // Dropped before the word is touched, so a soft hyphen inside a word leaves its two halves
      // joined.
      if (c == 0 || is_control(c)) continue;
      if (is_space(c)) {
        flush();
        continue;
      }
      if (lowercase) {
        if (is_combining_mark(c)) continue;
        c = uncased(c);
      }
      // The first flush ends the word before the character, the second makes the character a word
      // of its own. Lower-cased, "Don't stop!" gives don, ', t, stop, !.
      if (is_punctuation(c) || is_cjk(c)) {
        flush();
        append_utf8(word, c);
        flush();
        continue;
      }
      append_utf8(word, c);
    }
    flush();
    return words;
  }

  // Takes the longest piece that matches at each position, with the prefix on all but the first.
  // If the vocabulary has "play" and "##ing" but not "playing", that word becomes those two ids.
  void wordpiece(const std::string& word, std::vector<std::int32_t>& out) const {
    if (code_points(word).size() > max_word_chars) {
      out.push_back(vocab.unk);
      return;
    }
    // Collected apart from `out`, so that a word whose later part matches nothing leaves one
    // unknown token and none of the pieces found before it.
    std::vector<std::int32_t> ids;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      std::optional<std::int32_t> found;
      for (; end > start; --end) {
        // Only whole characters: a cut inside one is no piece.
        if (end < word.size() && (static_cast<unsigned char>(word[end]) >> 6) == 2) continue;
        const auto it = vocab.ids.find((start > 0 ? prefix : "") + word.substr(start, end - start));
        if (it != vocab.ids.end()) {
          found = it->second;
          break;
        }
      }
      if (!found) {
        out.push_back(vocab.unk);
        return;
      }
      ids.push_back(*found);
      start = end;
    }
    out.insert(out.end(), ids.begin(), ids.end());
  }

  std::string normalize(const std::string& text) const {
    if (!charsmap) return text;
    std::string out;
    // A character the map does not know is kept as it is, while one mapped to an empty string
    // disappears.
    for (char32_t c : code_points(text)) {
      std::string one;
      append_utf8(one, c);
      if (auto mapped = charsmap->lookup(one)) {
        out += *mapped;
      } else {
        out += one;
      }
    }
    return out;
  }

  // The most probable segmentation of one "▁"-marked word (Viterbi over the pieces' log
  // probabilities); characters no piece covers become one unknown token per run.
  void unigram(const std::string& word, std::vector<std::int32_t>& out) const {
    const std::size_t n = word.size();
    constexpr double NONE = -std::numeric_limits<double>::infinity();
    // Indexed by byte position: best[i] is the score of the best split of the first i bytes,
    // from[i] the start of its last piece and id[i] that piece's id. NONE marks positions not
    // reached.
    std::vector<double> best(n + 1, NONE);
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<std::int32_t> id(n + 1, -1);
    best[0] = 0;
    for (std::size_t start = 0; start < n; ++start) {
      if (best[start] == NONE) continue;
      if ((static_cast<unsigned char>(word[start]) >> 6) == 2) continue;
      std::size_t char_end = start + 1;
      while (char_end < n && (static_cast<unsigned char>(word[char_end]) >> 6) == 2) ++char_end;
      bool covered = false;
      for (std::size_t len = 1; len <= longest_piece && start + len <= n; ++len) {
        const std::size_t end = start + len;
        if (end < n && (static_cast<unsigned char>(word[end]) >> 6) == 2) continue;
        const auto it = pieces.find(word.substr(start, len));
        if (it == pieces.end()) continue;
        // Only a piece of exactly this one character rules out the unknown token. A longer piece
        // does not, since what follows it may lead nowhere; this way the end of each character
        // stays reachable and so does the end of the word.
        covered = covered || end == char_end;
        // With "a" and "b" at -2 each and "ab" at -3, "ab" wins over the pair's -4. On a tie the
        // split found first stays.
        if (best[start] + it->second.second > best[end]) {
          best[end] = best[start] + it->second.second;
          from[end] = start;
          id[end] = it->second.first;
        }
      }
      if (!covered && best[start] + unk_score > best[char_end]) {
        best[char_end] = best[start] + unk_score;
        from[char_end] = start;
        id[char_end] = vocab.unk;
      }
    }
    std::vector<std::int32_t> ids;
    // The links run from the end of the word to its start, so the ids come out backwards and are
    // reversed below.
    for (std::size_t at = n; at > 0; at = from[at]) ids.push_back(id[at]);
    std::reverse(ids.begin(), ids.end());
    // Compares with `out`, not just this word's ids, so an unknown token that ended the previous
    // word absorbs one that starts this word.
    for (auto t : ids)
      if (t != vocab.unk || out.empty() || out.back() != vocab.unk) out.push_back(t);
  }

  std::vector<std::int32_t> encode(const std::string& text, std::size_t max_tokens) const {
    std::vector<std::int32_t> ids{open_id};
    if (kind == Kind::wordpiece) {
      for (const auto& w : bert_words(text)) wordpiece(w, ids);
    } else {
      std::string word;
      auto flush = [&] {
        // The bytes are "▁" (U+2581), put before each word, the first included, because the
        // vocabulary marks word starts with it.
        if (!word.empty()) unigram("\xE2\x96\x81" + word, ids);
        word.clear();
      };
      // Splits after normalising, so a character that the map turns into a space separates words
      // too.
      for (char32_t c : code_points(normalize(text))) {
        if (is_space(c)) {
          flush();
        } else {
          append_utf8(word, c);
        }
      }
      flush();
    }
    // Room for the opening and closing tokens at least; it also keeps max_tokens - 1 from wrapping
    // when 0 is passed.
    if (max_tokens < 2) max_tokens = 2;
    // The cut comes before the closing token is added, so that token is never lost: with a limit
    // of 8, at most 7 ids stay and the closing one is the eighth. A word may be cut between its
    // pieces.
    if (ids.size() > max_tokens - 1) ids.resize(max_tokens - 1);
    ids.push_back(close_id);
    return ids;
  }
};

TextTokenizer::TextTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can destroy an Impl only where the type is complete; the header
// merely declares it.
TextTokenizer::~TextTokenizer() = default;
TextTokenizer::TextTokenizer(TextTokenizer&&) noexcept = default;
TextTokenizer& TextTokenizer::operator=(TextTokenizer&&) noexcept = default;

// A tokenizer that was moved from has no Impl left and must not be asked to encode.
std::vector<std::int32_t> TextTokenizer::encode(const std::string& text, std::size_t max_tokens) const {
  return impl_->encode(text, max_tokens);
}

TextTokenizer TextTokenizer::from_file(const std::filesystem::path& file) {
  const auto fail = [&](const std::string& why) { return TokenizerError(file.string() + ": " + why); };
  std::ifstream in(file);
  if (!in) throw fail("cannot be opened");
  // With exceptions turned off, a syntax error gives a discarded value, which is no object and so
  // fails the next check.
  const Json doc = Json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object()) throw fail("is not a tokenizer.json");
  auto impl = std::make_unique<Impl>();
  try {
    const Json& model = doc["model"];
    const std::string type = model.value("type", "");
    // The opening and closing tokens come from the post-processor's template.
    const Json& single = doc.at("post_processor").at("single");
    std::vector<std::string> specials;
    for (const auto& item : single)
      if (item.contains("SpecialToken")) specials.push_back(item["SpecialToken"]["id"].get<std::string>());
    // The order in the template decides which is which: the first is the opening token, the second
    // the closing one.
    if (specials.size() != 2) throw fail("its post-processor does not frame a sentence with two tokens");
    const Json& special_ids = doc["post_processor"].at("special_tokens");
    impl->open_id = special_ids.at(specials[0]).at("ids").at(0).get<std::int32_t>();
    impl->close_id = special_ids.at(specials[1]).at("ids").at(0).get<std::int32_t>();
    if (type == "WordPiece") {
      impl->kind = Impl::Kind::wordpiece;
      for (const auto& [piece, id] : model.at("vocab").items()) impl->vocab.ids.emplace(piece, id.get<std::int32_t>());
      const auto unk = impl->vocab.ids.find(model.at("unk_token").get<std::string>());
      if (unk == impl->vocab.ids.end()) throw fail("its unknown token is not in its vocabulary");
      impl->vocab.unk = unk->second;
      impl->prefix = model.value("continuing_subword_prefix", "##");
      impl->max_word_chars = model.value("max_input_chars_per_word", std::size_t{100});
      const Json& normalizer = doc.at("normalizer");
      // A null normalizer means that case and accents are kept; a missing key is an error, thrown
      // by at().
      impl->lowercase = normalizer.is_object() && normalizer.value("lowercase", false);
    } else if (type == "Unigram") {
      impl->kind = Impl::Kind::unigram;
      double lowest = 0;
      std::int32_t id = 0;
      for (const auto& entry : model.at("vocab")) {
        const auto piece = entry.at(0).get<std::string>();
        const double score = entry.at(1).get<double>();
        // A piece's id is its place in the list. id++ runs even when emplace refuses a duplicate,
        // so the pieces after it keep their right ids.
        impl->pieces.emplace(piece, std::make_pair(id++, score));
        impl->longest_piece = std::max(impl->longest_piece, piece.size());
        lowest = std::min(lowest, score);
      }
      impl->vocab.unk = model.at("unk_id").get<std::int32_t>();
      // As the reference implementation scores an unknown character: below every piece.
      impl->unk_score = lowest - 10.0;
      if (const Json& normalizer = doc.at("normalizer"); normalizer.is_object()) {
        if (normalizer.value("type", "") != "Precompiled") throw fail("its normalizer is not a precompiled one");
        try {
          impl->charsmap.emplace(base64_decode(normalizer.at("precompiled_charsmap").get<std::string>()));
        } catch (const TokenizerError& e) {
          // Adds the file's name to CharsMap's message. The outer handlers do not catch
          // TokenizerError, so it is added only once.
          throw fail(e.what());
        }
      }
    } else {
      throw fail("its model is " + type + ", neither WordPiece nor Unigram");
    }
  } catch (const Json::exception& e) {
    throw fail(std::string("is not a tokenizer.json this service reads: ") + e.what());
  } catch (const std::invalid_argument&) {
    throw fail("its precompiled character map is not Base64");
  }
  return TextTokenizer(std::move(impl));
}

}  // namespace parlowick::service::coach
