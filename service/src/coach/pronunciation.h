#pragma once

// Pronunciations for words the recogniser's dictionary lacks (the names a résumé is full of:
// "kubernetes", "grafana", "fintech"), from espeak-ng's phonemes mapped to the model's phone set.

#include <string>

namespace parlowick::service::coach {

// espeak-ng's phoneme names, space-separated with stress marks ("k j 'u: b 3 n ,i: t s"), as
// the model's phones ("K Y UW B ER N IY T S"); empty when a name has no counterpart.
std::string model_phones(const std::string& espeak_phonemes);

// How `word` is said, in the model's phones, as espeak-ng's American English reads it; empty
// when it cannot say.
std::string pronounce(const std::string& word);

}  // namespace parlowick::service::coach
