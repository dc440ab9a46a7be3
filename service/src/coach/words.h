#pragma once

// Word-level helpers shared by the tip rules and the session analysis: transcripts from the
// recogniser are lower-case words without punctuation, context and résumé are free text.

#include <string>
#include <vector>

namespace parlowick::service::coach {

// Lower-case words of letters, digits, ' and - (other characters separate words).
std::vector<std::string> split_words(const std::string& text);

// The sentences of free text (split at . ! ? ; and line ends), trimmed of list marks; no empty ones.
std::vector<std::string> sentences(const std::string& text);

// Words that carry no topic ("the", "what", "you", ...).
bool is_stop_word(const std::string& word);

// The topic words of `text` (no stop words, at least three letters), each once, in order.
std::vector<std::string> content_words(const std::string& text);

// The stem that word forms share, so that what is said meets what is written: "deadlines"
// and "deadline", "resolved" and "resolve", "programming" and "program", and the irregular
// "left" and "leave". The question's "yourself" meets the answer's "myself".
std::string stem(const std::string& word);

// Filler words and phrases as said: "um", "uh", "like", "you know".
const std::vector<std::string>& filler_phrases();

// How often each filler phrase occurs in `words`, in filler_phrases() order.
std::vector<int> count_fillers(const std::vector<std::string>& words);

}  // namespace parlowick::service::coach
