#pragma once

// What the conversation is likely about, as a language model: the session's context, the
// user's résumé and the interviewer's questions, counted into a small trigram model that the
// recogniser weighs beside its general one, so that their words and phrases win over
// similar-sounding common ones.

#include <string>
#include <vector>

namespace parlowick::service::coach {

// The ARPA text of a trigram model of these sentences (their lower-case words; absolute
// discounting, backed off to shorter histories). Empty when they hold no word.
std::string topic_language_model(const std::vector<std::string>& sentences);

}  // namespace parlowick::service::coach
