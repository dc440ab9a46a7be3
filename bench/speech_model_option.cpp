// The --model option of the speech benchmarks.

#include "speech_model_option.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "wav_clips.h"

namespace parlowick::bench {

// Takes the first occurrence of the option out of the list together with its value, so what stays
// in args is for the caller to check. A repeated option stays behind.
BenchModel take_model_option(std::vector<std::string>& args, const std::string& option, const BenchModel* fallback) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) {
    if (fallback) return *fallback;
    return {service::coach::test_speech_model(), "tiny (the tests' model)"};
  }
  if (std::next(it) == args.end()) throw std::runtime_error(option + " needs a model file");
  const std::filesystem::path file = *std::next(it);
  // The path was copied above, because erasing invalidates the iterator.
  args.erase(it, it + 2);
  return {std::make_shared<const service::coach::SpeechModel>(file), file.stem().string()};
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace parlowick::bench
