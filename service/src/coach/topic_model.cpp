// A trigram model counted from a few sentences, written as ARPA text.

#include "coach/topic_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "coach/words.h"

namespace parlowick::service::coach {
namespace {

// Each sentence is padded with start and end marks and its runs of one, two and three words are
// counted. Those counts become discounted probabilities mixed with the shorter history's estimate,
// then backoff weights, and finally ARPA text. The work must go in rising order, because the
// estimates for one order look up the finished table of the order below. The ordered maps keep
// grams with the same history side by side and make the output repeatable.
constexpr double DISCOUNT = 0.5;  // taken from every seen count for the unseen continuations

using Gram = std::vector<std::string>;

// Zero has no logarithm, so -99 stands for it, the usual ARPA convention; the unigram for "<s>" is
// printed this way.
std::string log10_text(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", p > 0 ? std::log10(p) : -99.0);
  return buf;
}

std::string joined(const Gram& g) {
  std::string out;
  for (const auto& w : g) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string topic_language_model(const std::vector<std::string>& text) {
  std::map<Gram, double> count[3];  // by order - 1
  for (const auto& sentence : text) {
    auto words = split_words(sentence);
    if (words.empty()) continue;
    words.insert(words.begin(), "<s>");
    words.push_back("</s>");
    // The limit i + 1 keeps a gram from reaching before its own sentence. "we ship" becomes four
    // padded words, giving 4 unigrams, 3 bigrams and 2 trigrams.
    for (std::size_t i = 0; i < words.size(); ++i)
      for (std::size_t n = 1; n <= 3 && n <= i + 1; ++n) count[n - 1][Gram(words.begin() + (i + 1 - n), words.begin() + i + 1)] += 1;
  }
  if (count[0].empty()) return "";

  // Each history's total and number of distinct continuations.
  std::map<Gram, std::pair<double, int>> follows[3];
  for (int order = 1; order < 3; ++order)
    for (const auto& [g, c] : count[order]) {
      auto& f = follows[order][Gram(g.begin(), g.end() - 1)];
      f.first += c;
      f.second += 1;
    }

  // Probabilities, interpolated with the shorter history's; backoff weights keep each
  // history's distribution whole in the backed-off form ARPA stores.
  std::map<Gram, double> prob[3], backoff[3];
  double tokens = 0;
  // "<s>" is only ever a history, never a predicted word, so leaving it out lets the other
  // unigrams sum to 1.
  for (const auto& [g, c] : count[0])
    if (g[0] != "<s>") tokens += c;
  for (const auto& [g, c] : count[0]) prob[0][g] = g[0] == "<s>" ? 0 : c / tokens;
  // The probability of `w` after `history` as the model will compute it.
  auto full = [&](auto&& self, const Gram& history, const std::string& w) -> double {
    Gram g = history;
    g.push_back(w);
    const auto order = history.size();
    // A counted gram answers directly. Otherwise the oldest word is dropped and the history's
    // weight applied, with 1 for a history that has none; the recursion ends at the unigrams,
    // where an unknown word gets 0.
    if (auto it = prob[order].find(g); it != prob[order].end()) return it->second;
    if (order == 0) return 0;
    const Gram shorter(history.begin() + 1, history.end());
    const auto bo = backoff[order - 1].find(history);
    return (bo == backoff[order - 1].end() ? 1.0 : bo->second) * self(self, shorter, w);
  };
  for (int order = 1; order < 3; ++order) {
    for (const auto& [g, c] : count[order]) {
      const Gram history(g.begin(), g.end() - 1), shorter(g.begin() + 1, g.end() - 1);
      const auto [total, distinct] = follows[order][history];
      // From "we ship" and "we test", the history "we" has total 2 and 2 continuations, and "ship"
      // is 1 of 6 tokens: 0.5 / 2 + 0.5 * 2 / 2 * 1/6 = 0.333.
      prob[order][g] = (c - DISCOUNT) / total + DISCOUNT * distinct / total * full(full, shorter, g.back());
    }
    for (const auto& [history, f] : follows[order]) {
      double seen = 0, seen_shorter = 0;
      const Gram shorter(history.begin() + 1, history.end());
      // A history sorts just before its own extensions, so the scan starts there and stops at the
      // first gram with another prefix.
      for (auto it = prob[order].lower_bound(history); it != prob[order].end(); ++it) {
        if (!std::equal(history.begin(), history.end(), it->first.begin())) break;
        seen += it->second;
        seen_shorter += full(full, shorter, it->first.back());
      }
      // Shares the mass left by the seen words over the unseen ones. In the example above, (1 -
      // 0.667) / (1 - 0.333) = 0.5. When the seen words already cover the whole shorter
      // distribution, 1 avoids a division by zero.
      backoff[order - 1][history] = seen_shorter < 1 ? std::max(0.0, 1 - seen) / (1 - seen_shorter) : 1.0;
    }
  }

  std::string out = "\\data\\\n";
  for (int order = 0; order < 3; ++order) out += "ngram " + std::to_string(order + 1) + "=" + std::to_string(prob[order].size()) + "\n";
  for (int order = 0; order < 3; ++order) {
    out += "\n\\" + std::to_string(order + 1) + "-grams:\n";
    for (const auto& [g, p] : prob[order]) {
      out += log10_text(p) + " " + joined(g);
      if (order < 2) {
        const auto bo = backoff[order].find(g);
        // A gram that nothing follows, such as one ending in "</s>", has no weight; 0 is the
        // logarithm of 1.
        out += " " + (bo == backoff[order].end() ? std::string("0.000000") : log10_text(bo->second));
      }
      out += "\n";
    }
  }
  return out + "\n\\end\\\n";
}

}  // namespace parlowick::service::coach
