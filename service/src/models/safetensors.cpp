// The safetensors reader: the header's JSON, then each tensor's bytes, every offset checked.

#include "models/safetensors.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace parlowick::service::models {
namespace {

// Loads a whole safetensors file into memory as a map of named tensors, and hands out single
// tensors as floats. The reader takes the header length, then the JSON header, and checks each
// entry's type, shape and offsets against the file's size before it allocates and reads that
// tensor's bytes. A type this function does not know has size 0, which the reader turns into an
// error. The float accessor relies on those checks and converts nothing: a different type or shape
// is refused.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
  return 0;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? "," : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

std::map<std::string, Tensor> read_safetensors(const std::filesystem::path& file) {
  const auto fail = [&](const std::string& why) { return SafetensorsError(file.string() + ": " + why); };
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fail("cannot be opened");
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw fail(ec.message());
  unsigned char length_bytes[8];
  if (!in.read(reinterpret_cast<char*>(length_bytes), 8)) throw fail("too short for a safetensors file");
  std::uint64_t header_length = 0;
  // The length is little-endian, so it is built from the last byte down: 10 01 followed by six
  // zero bytes gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_length = header_length << 8 | length_bytes[i];
  // Eight bytes were just read, so size - 8 does not wrap. The test must precede the allocation
  // below, which would otherwise take its size from an unchecked number.
  if (header_length > size - 8) throw fail("its header runs past the end of the file");
  std::string header(header_length, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header_length))) throw fail("its header cannot be read");
  const std::uint64_t data_size = size - 8 - header_length;

  // With exceptions off, a parse error yields a discarded value, which is not an object and so
  // fails the next test.
  nlohmann::json entries = nlohmann::json::parse(header, nullptr, false);
  if (!entries.is_object()) throw fail("its header is not a JSON object");
  std::map<std::string, Tensor> tensors;
  for (const auto& [name, entry] : entries.items()) {
    if (name == "__metadata__") continue;
    std::string dtype;
    std::vector<std::uint64_t> offsets;
    std::vector<std::int64_t> shape;
    try {
      dtype = entry.at("dtype").get<std::string>();
      offsets = entry.at("data_offsets").get<std::vector<std::uint64_t>>();
      shape = entry.at("shape").get<std::vector<std::int64_t>>();
    } catch (const nlohmann::json::exception&) {
      throw fail("tensor " + name + " is not described by a dtype, a shape and data offsets");
    }
    // A scalar has an empty shape and keeps the count of 1; a zero dimension makes it 0, and the
    // offsets must then be equal. An element takes at least one byte, so a count above data_size
    // cannot fit.
    std::uint64_t count = 1;
    for (auto d : shape) {
      if (d < 0) throw fail("tensor " + name + " has a negative dimension");
      count *= static_cast<std::uint64_t>(d);
      if (count > data_size) throw fail("tensor " + name + " is larger than the file");
    }
    if (dtype_size(dtype) == 0) throw fail("tensor " + name + " has an unknown type " + dtype);
    // The order matters: two offsets exist before they are indexed, and they are in order before
    // they are subtracted. An F32 tensor of shape [2,3] needs 2 * 3 * 4 = 24 bytes, so [0,24]
    // passes and [0,20] does not.
    if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data_size ||
        offsets[1] - offsets[0] != count * dtype_size(dtype))
      throw fail("tensor " + name + " has bad data offsets");
    Tensor t{dtype, shape, std::vector<std::uint8_t>(offsets[1] - offsets[0])};
    // Offsets count from the end of the header, hence the 8 length bytes and the header are added.
    // Seeking for each tensor makes the order of the entries irrelevant.
    in.seekg(static_cast<std::streamoff>(8 + header_length + offsets[0]));
    if (!in.read(reinterpret_cast<char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size())))
      throw fail("tensor " + name + " cannot be read");
    tensors.emplace(name, std::move(t));
  }
  return tensors;
}

std::vector<float> f32_tensor(const std::map<std::string, Tensor>& tensors, const std::string& name,
                              const std::vector<std::int64_t>& shape) {
  const auto it = tensors.find(name);
  if (it == tensors.end()) throw SafetensorsError("no tensor " + name);
  const Tensor& t = it->second;
  if (t.dtype != "F32" || t.shape != shape)
    throw SafetensorsError("tensor " + name + " is " + t.dtype + " " + shape_text(t.shape) + ", not F32 " +
                           shape_text(shape));
  static_assert(std::endian::native == std::endian::little, "the weights are stored little-endian");
  // read_safetensors has matched the byte count to the shape, so the division leaves no remainder
  // for tensors that come from it.
  std::vector<float> out(t.bytes.size() / sizeof(float));
  std::memcpy(out.data(), t.bytes.data(), t.bytes.size());
  return out;
}

}  // namespace parlowick::service::models
