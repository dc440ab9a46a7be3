#pragma once

// A Whisper model as the hub keeps it (config.json, model.safetensors, vocab.json) turned into the
// ggml file that whisper.cpp loads: hyper-parameters, mel filters, vocabulary, F16/F32 tensors.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlowick::service::models {

struct ConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether `dir` holds the files convert_whisper() reads.
bool holds_whisper_snapshot(const std::filesystem::path& dir);

// Reads the model in `snapshot` and writes its ggml file to `out` through a temporary file
// beside it, so that `out` is either absent or whole. Throws ConvertError.
void convert_whisper(const std::filesystem::path& snapshot, const std::filesystem::path& out);

// Whisper's mel filterbank (librosa's Slaney-style with Slaney normalisation, sr 16000,
// n_fft 400): `n_mels` rows of 201 weights, row after row.
std::vector<float> whisper_mel_filters(int n_mels);

// The bytes of a token as vocab.json writes it: each character stands for one byte through
// GPT-2's byte-to-unicode table. Throws ConvertError for a character outside it.
std::string token_bytes(std::string_view token);

}  // namespace parlowick::service::models
