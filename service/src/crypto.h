#pragma once

// Randomness, hashes, HMAC, base64 and password hashing for the service's accounts and tokens.

#include <string>
#include <string_view>

#include "common/base64.h"

namespace parlowick::service {

// `n` bytes from the operating system's generator.
std::string random_bytes(std::size_t n);
// A random (version 4) UUID in its usual text form.
std::string new_uuid();
// A random token of `n` bytes, base64url without padding.
std::string random_token(std::size_t n = 32);

std::string base64url_encode(std::string_view data);
// Throws std::invalid_argument for text that is not base64url.
std::string base64url_decode(std::string_view text);
std::string base64_decode(std::string_view text);

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Compares in time independent of where the texts differ.
bool equal_secret(std::string_view a, std::string_view b);

// A slow salted hash (scrypt) in a self-describing text form, and its check.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace parlowick::service
