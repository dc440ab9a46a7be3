// espeak-ng's phoneme names to the US-English model's phones.

#include "coach/pronunciation.h"

#include <cctype>
#include <map>
#include <sstream>

#include "speech.h"

namespace parlowick::service::coach {
namespace {

const std::map<std::string, std::string>& phone_table() {
  static const std::map<std::string, std::string> TABLE = {
      // Vowels and diphthongs, with the r-coloured ones of American English.
      {"a", "AE"}, {"aa", "AE"}, {"a#", "AH"}, {"A", "AA"}, {"A:", "AA"}, {"A@", "AA R"}, {"aI", "AY"},
      {"aI@", "AY ER"}, {"aI3", "AY ER"}, {"aU", "AW"}, {"aU@", "AW ER"}, {"@", "AH"}, {"@L", "AH L"},
      {"3", "ER"}, {"3:", "ER"}, {"E", "EH"}, {"e", "EH"}, {"e@", "EH R"}, {"eI", "EY"}, {"I", "IH"},
      {"I#", "IH"}, {"i", "IY"}, {"i:", "IY"}, {"i@", "IY AH"}, {"i@3", "IH R"}, {"0", "AA"}, {"O", "AO"},
      {"O:", "AO"}, {"O@", "AO R"}, {"o@", "AO R"}, {"OI", "OY"}, {"o", "OW"}, {"oU", "OW"}, {"oU#", "OW"},
      {"U", "UH"}, {"U@", "UH R"}, {"u", "UW"}, {"u:", "UW"}, {"V", "AH"},
      // Consonants; syllabic ones with their schwa, flaps as the stop they stand for.
      {"b", "B"}, {"d", "D"}, {"D", "DH"}, {"dZ", "JH"}, {"f", "F"}, {"g", "G"}, {"h", "HH"}, {"j", "Y"},
      {"k", "K"}, {"l", "L"}, {"m", "M"}, {"n", "N"}, {"N", "NG"}, {"p", "P"}, {"r", "R"}, {"s", "S"},
      {"S", "SH"}, {"t", "T"}, {"T", "TH"}, {"tS", "CH"}, {"v", "V"}, {"w", "W"}, {"W", "W"}, {"x", "K"},
      {"z", "Z"}, {"Z", "ZH"}, {"t#", "T"}, {"d#", "D"}, {"z#", "Z"}, {"n-", "AH N"}, {"l-", "AH L"},
      {"m-", "AH M"}, {"r-", "ER"}, {"?", ""}};
  return TABLE;
}

}  // namespace

std::string model_phones(const std::string& espeak_phonemes) {
  const auto& table = phone_table();
  std::istringstream in(espeak_phonemes);
  std::string name, out;
  while (in >> name) {
    while (!name.empty() && (name.front() == '\'' || name.front() == ',')) name.erase(0, 1);  // stress
    if (name.empty() || name.front() == '_') continue;                                        // a pause
    auto it = table.find(name);
    // A trailing digit marks a variant ("t2", "@5"), except where the table names it.
    while (it == table.end() && name.size() > 1 && std::isdigit(static_cast<unsigned char>(name.back()))) {
      name.pop_back();
      it = table.find(name);
    }
    if (it == table.end()) return "";
    if (!it->second.empty()) out += (out.empty() ? "" : " ") + it->second;
  }
  return out;
}

std::string pronounce(const std::string& word) {
  try {
    return model_phones(english_phonemes(word));
  } catch (const SpeechError&) {
    return "";
  }
}

}  // namespace parlowick::service::coach
