// The speech model a benchmark hears with: a whisper.cpp model file named on its command line,
// or the tests' model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "coach/recognizer.h"

namespace parlowick::bench {

struct BenchModel {
  std::shared_ptr<const service::coach::SpeechModel> model;
  std::string name;  // the file's stem ("base"), for the table's rows
};

// `option` FILE ("--model base.bin") taken out of `args` and loaded; without it `fallback`, or
// the tests' model (openai/whisper-tiny) when there is none. Throws when the file is no model.
BenchModel take_model_option(std::vector<std::string>& args, const std::string& option = "--model",
                             const BenchModel* fallback = nullptr);

// The command line after the program's name.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace parlowick::bench
