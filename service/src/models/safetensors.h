#pragma once

// A reader of safetensors files (a JSON header naming each tensor's type, shape and bytes, then
// the bytes), for the weights of the models the service runs itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlowick::service::models {

struct SafetensorsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Tensor {
  std::string dtype;               // "F32", "F16", ...
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> bytes;  // little-endian, row-major
};

// Every tensor of `file`. Throws SafetensorsError, naming the file, when it cannot be read or is
// not a well-formed safetensors file.
std::map<std::string, Tensor> read_safetensors(const std::filesystem::path& file);

// The tensor `name` of `tensors` as 32-bit floats, checked to be F32 of this shape.
std::vector<float> f32_tensor(const std::map<std::string, Tensor>& tensors, const std::string& name,
                              const std::vector<std::int64_t>& shape);

}  // namespace parlowick::service::models
