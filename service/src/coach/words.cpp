// Word splitting, stop words and filler counting for the tips and the session analysis.

#include "coach/words.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace parlowick::service::coach {

// Breaks text into words, sentences and stems, and counts filler phrases. split_words sets the
// form the rest relies on: lower-case words with quotes and dashes only inside, collected
// character by character and handed over at each separator. content_words filters those words
// through the stop lists, and count_fillers splits its phrases the same way so that both sides
// compare equal. The word tables are lower-case, so is_stop_word, stem and count_fillers need
// words in that form. Nothing is kept between calls but constant tables, built at first use.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // Ends the current word and empties it for the next. It may run on an empty word, as after the
  // comma and the space in "yes, no", and then adds nothing.
  auto flush = [&] {
    // Quotes and dashes at the edges belong to the sentence, not the word.
    while (!word.empty() && (word.back() == '\'' || word.back() == '-')) word.pop_back();
    // A word of only quotes and dashes, such as a lone "--", is already empty here, so it is not
    // added either.
    std::size_t lead = 0;
    while (lead < word.size() && (word[lead] == '\'' || word[lead] == '-')) ++lead;
    if (lead < word.size()) out.push_back(word.substr(lead));
    word.clear();
  };
  // Unsigned, because std::isalnum and std::tolower are undefined for negative values, which the
  // bytes of accented letters would be in a signed char.
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as letters, which keeps a UTF-8 character such as "é" whole inside
    // its word.
    if (std::isalnum(c) || c == '\'' || c == '-' || c >= 0x80) {
      word += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  // The last word has no separator after it to hand it over.
  flush();
  return out;
}

// Looks the word up exactly as given, so contractions are listed whole ("i'm", "what's"), the way
// split_words leaves them.
bool is_stop_word(const std::string& word) {
  static const std::unordered_set<std::string> STOP = {
      "a", "about", "above", "after", "again", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be",
      "because", "been", "before", "being", "between", "both", "but", "by", "can", "could", "did", "do", "does",
      "doing", "done", "down", "during", "each", "either", "else", "ever", "every", "few", "for", "from", "further",
      "get", "give", "go", "going", "good", "got", "had", "has", "have", "having", "he", "her", "here", "hers",
      "him", "his", "how", "however", "i", "i'd", "i'm", "i've", "if", "in", "into", "is", "it", "it's", "its",
      "just", "know", "let", "let's", "like", "make", "me", "more", "most", "much", "must", "my", "no", "nor", "not",
      "now", "of", "off", "okay", "on", "once", "one", "only", "or", "other", "our", "ours", "out", "over", "own",
      "please", "really", "right", "said", "same", "say", "see", "she", "should", "so", "some", "such", "take",
      "tell", "than", "thank", "thanks", "that", "that's", "the", "their", "them", "then", "there", "these", "they",
      "thing", "things", "think", "this", "those", "through", "time", "to", "too", "uh", "um", "under", "until", "up",
      "us", "very", "walk", "want", "was", "way", "we", "well", "were", "what", "what's", "when", "where", "which",
      "while", "who", "whom", "why", "will", "with", "would", "yeah", "yes", "you", "you're", "your", "yours",
      "describe", "example", "explain", "first", "second", "third", "next", "finally", "last"};
  // The commonest function words of the other languages most interviews are held in (French,
  // German, Spanish, Italian, Portuguese, Dutch), so that a question there names its topics, not
  // its articles; none of them is an English topic word.
  static const std::unordered_set<std::string> OTHER_STOP = {
      // French
      "les", "des", "une", "est", "sont", "pour", "dans", "avec", "vous", "votre", "vos", "nous", "notre", "nos",
      "mon", "mes", "ton", "tes", "ses", "leur", "leurs", "qui", "que", "quoi", "quel", "quelle", "quels",
      "quelles", "comment", "pourquoi", "quand", "où", "pas", "plus", "mais", "ou", "et", "du", "de", "la", "le",
      "un", "il", "elle", "ils", "elles", "je", "j'ai", "c'est", "qu'est-ce", "est-ce", "avez", "avez-vous",
      "pouvez", "pouvez-vous", "êtes", "été", "avoir", "être", "faire", "très", "aussi", "sur", "par", "ce",
      "cette", "ces", "au", "aux", "moi", "toi", "lui", "parler", "dites", "dites-moi", "vers", "chez",
      // German
      "der", "die", "das", "dem", "den", "ein", "eine", "einen", "einem", "einer", "und", "oder", "aber",
      "ist", "sind", "waren", "haben", "hatte", "sein", "ich", "sie", "wir", "ihr", "ihre", "ihren",
      "ihrem", "ihrer", "mein", "meine", "mich", "mir", "sich", "nicht", "auch", "mit", "für", "von", "zu", "zum",
      "zur", "auf", "bei", "nach", "aus", "wie", "warum", "wann", "wer", "welche", "welcher", "welches",
      "können", "könnten", "erzählen", "bitte", "noch", "schon", "sehr", "über", "dass",
      // Spanish, Italian, Portuguese
      "los", "las", "del", "unos", "unas", "por", "para", "con", "sin", "sobre", "qué", "cómo",
      "cuál", "cuáles", "porque", "cuando", "cuándo", "dónde", "usted", "ustedes", "su", "sus",
      "nuestro", "nuestra", "mi", "mis", "tu", "tus", "es", "está", "están", "ser", "estar", "tiene",
      "tener", "hacer", "puede", "podría", "hablarme", "hábleme", "cuénteme", "muy", "también", "pero", "más",
      "gli", "della", "delle", "degli", "per", "sono", "come", "perché", "quale", "lei", "suo", "sua",
      "uma", "não", "você", "seu", "como",
      // Dutch
      "het", "een", "van", "en", "ik", "jij", "je", "jullie", "uw", "wij", "zijn", "heeft", "hebben", "niet",
      "ook", "met", "voor", "over", "wat", "waarom", "hoe", "wanneer", "welke", "kunt", "vertel"};
  // One set is enough, whatever language the text is in.
  return STOP.count(word) > 0 || OTHER_STOP.count(word) > 0;
}

// Repeats are found by the exact word, not by its stem: "deadline" and "deadlines" are both kept.
// A caller that wants them as one compares their stems.
std::vector<std::string> content_words(const std::string& text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& w : split_words(text)) {
    // The insert comes last, so only words that pass the other two tests are remembered as seen.
    if (w.size() < 3 || is_stop_word(w) || !seen.insert(w).second) continue;
    // Drops bare numbers such as "2023"; a word with any other character in it, such as "b2b",
    // stays.
    if (std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    out.push_back(w);
  }
  return out;
}

// Puts an irregular form back to its base, takes off one ending and then a final "e". The result
// need not be a word ("deadlines" and "deadline" both give "deadlin"), so compare it only with
// other stems.
std::string stem(const std::string& word) {
  if (word == "yourself") return "myself";
  // Irregular forms of verbs an interview is full of: a question's "why did you leave" meets
  // the answer's "I left", "lead" meets "led".
  static const std::unordered_map<std::string_view, std::string_view> IRREGULAR = {
      {"left", "leave"},     {"led", "lead"},        {"built", "build"},     {"chose", "choose"},
      {"chosen", "choose"},  {"began", "begin"},     {"begun", "begin"},     {"taught", "teach"},
      {"brought", "bring"},  {"bought", "buy"},      {"caught", "catch"},    {"felt", "feel"},
      {"found", "find"},     {"grew", "grow"},       {"grown", "grow"},      {"held", "hold"},
      {"kept", "keep"},      {"lost", "lose"},       {"met", "meet"},        {"paid", "pay"},
      {"ran", "run"},        {"sold", "sell"},       {"sent", "send"},       {"spent", "spend"},
      {"spoke", "speak"},    {"spoken", "speak"},    {"stood", "stand"},     {"understood", "understand"},
      {"won", "win"},        {"wrote", "write"},     {"written", "write"},   {"drove", "drive"},
      {"driven", "drive"},   {"fell", "fall"},       {"fallen", "fall"},     {"forgot", "forget"},
      {"oversaw", "oversee"}, {"overseen", "oversee"}, {"thought", "think"}, {"fought", "fight"},
      {"sought", "seek"},    {"meant", "mean"},      {"dealt", "deal"},      {"learnt", "learn"},
      {"threw", "throw"},    {"thrown", "throw"},    {"broke", "break"},     {"broken", "break"}};
  // Done before the endings, so that the base form goes through the same steps as the regular
  // ones: "left" becomes "leave", then "leav", which "leaving" gives too.
  const auto irregular = IRREGULAR.find(word);
  std::string s{irregular == IRREGULAR.end() ? std::string_view(word) : irregular->second};
  // At least three characters must remain before the ending, which keeps "bring" and "red" whole.
  // It looks at `s` as it is now, so the last test below sees the word already shortened.
  auto ends = [&](std::string_view end) { return s.size() >= end.size() + 3 && s.ends_with(end); };
  auto cut = [&](std::size_t n) { s.resize(s.size() - n); };
  // A doubled last consonant after a cut ending belongs to the ending ("planned", "programming").
  auto undouble = [&] {
    const char c = s.back();
    // Doubled vowels, l, s and z stay, since many base words end in them: "called" gives "call"
    // and "passed" gives "pass", while "planned" goes from "plann" to "plan".
    if (s.size() >= 2 && s[s.size() - 2] == c && !std::strchr("aeioulsz", c)) cut(1);
  };
  // Tested before the plain "s", which would leave "companies" as "companie" and never meet
  // "company".
  if (ends("ies")) {
    cut(3);
    s += 'y';
  } else if (ends("ing")) {
    cut(3);
    undouble();
  } else if (ends("ed")) {
    cut(2);
    undouble();
  } else if (ends("sses") || ends("xes") || ends("ches") || ends("shes")) {
    // Only "es" goes: "processes" gives "process", "matches" gives "match".
    cut(2);
  } else if (ends("s") && !ends("ss") && !ends("us") && !ends("is")) {
    // Endings in "ss", "us" and "is" are mostly no plurals: "process", "focus" and "analysis" keep
    // their s.
    cut(1);
  }
  // Brings the base form to where the cut forms already are: "manage", "manages", "managed" and
  // "managing" all end as "manag".
  if (ends("e")) cut(1);
  return s;
}

// The order is part of the contract, since count_fillers returns its counts by position in this
// list.
const std::vector<std::string>& filler_phrases() {
  static const std::vector<std::string> FILLERS = {"um", "uh", "like", "you know"};
  return FILLERS;
}

// Tries every phrase at every position, without judging what the word means there: each "like"
// counts. The words um, you, know, um give 2, 0, 0, 1.
std::vector<int> count_fillers(const std::vector<std::string>& words) {
  const auto& phrases = filler_phrases();
  std::vector<int> counts(phrases.size(), 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t p = 0; p < phrases.size(); ++p) {
      const auto parts = split_words(phrases[p]);
      // Keeps std::equal from reading past the end: "you" as the last word cannot start "you
      // know".
      if (i + parts.size() > words.size()) continue;
      if (std::equal(parts.begin(), parts.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) ++counts[p];
    }
  }
  return counts;
}

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "95.000 euros", "3.5 years": a point between digits is no sentence's end.
    const bool in_number = c == '.' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(text[i + 1]));
    if (!in_number && (c == '.' || c == '!' || c == '?' || c == '\n' || c == ';')) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Keeps text that ends without a mark; after a closing mark this adds an empty piece, removed
  // below.
  out.push_back(current);
  for (auto& s : out) {
    // List marks are stripped only at the front, so "- Led a team" becomes "Led a team"; the "\r"
    // in both sets takes care of Windows line ends.
    const auto first = s.find_first_not_of(" \t\r-•*");
    const auto last = s.find_last_not_of(" \t\r");
    // A piece of only blanks and marks becomes empty. Otherwise the character at `first` is no
    // blank, so `last` exists and is not before it.
    s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
  }
  // Also removes the empty pieces that marks in a row leave, as in "Really?!".
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

}  // namespace parlowick::service::coach
