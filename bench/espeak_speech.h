// Speech for the benchmarks from the espeak-ng command: text as 16 kHz mono samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parlowick::bench {

// `text` in espeak-ng's voice `voice` at `words_per_minute`; `dir` holds its scratch files.
std::vector<std::int16_t> espeak_16k(const std::filesystem::path& dir, const std::string& voice, int words_per_minute,
                                     const std::string& text);

}  // namespace parlowick::bench
