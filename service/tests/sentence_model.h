#pragma once

// The sentence-embedding models the tests and benchmarks match with, fetched by name into the
// tests' hub cache once per machine and loaded once per process.

#include <memory>
#include <string>

#include "coach/sentence_encoder.h"

namespace parlowick::service::coach {

// `name` on the hub (the tests' model, all-MiniLM-L6-v2, by default); throws when it cannot be had.
std::shared_ptr<const SentenceEncoder> test_sentence_encoder(const std::string& name = "");

}  // namespace parlowick::service::coach
