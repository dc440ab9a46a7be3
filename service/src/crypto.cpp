// Randomness, hashes, HMAC, base64 and password hashing on OpenSSL, for accounts and tokens.

#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace parlowick::service {
namespace {

// scrypt at N=2^14, r=8, p=1: about 16 MB and tens of milliseconds per check.
constexpr std::uint64_t SCRYPT_N = 16384;
// Costs are written into each stored hash and read back by verify_password, so raising them
// affects new hashes only and old ones still verify.
constexpr std::uint64_t SCRYPT_R = 8;
constexpr std::uint64_t SCRYPT_P = 1;
constexpr std::size_t SALT_BYTES = 16;
// Unlike the costs, this length is not stored: after a change, older hashes would fail the length
// check in equal_secret.
constexpr std::size_t HASH_BYTES = 32;

std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r,
                   std::uint64_t p) {
  std::string out(HASH_BYTES, '\0');
  // The 64 MiB argument is a ceiling, not an allocation. scrypt needs about 128 * n * r bytes,
  // here 128 * 16384 * 8 = 16 MiB; costs that go over the ceiling make the call fail.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, 64 * 1024 * 1024, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    throw std::runtime_error("scrypt failed");
  }
  return out;
}

// Empty parts are kept, so "a$$b" gives "a", "" and "b", and empty text gives one empty part. The
// parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return out;
}

std::string new_uuid() {
  auto b = random_bytes(16);
  // The high four bits become the version, 4, and the low four stay random: 0xab turns into 0x4b.
  // In byte 8 the top two bits become the variant, binary 10, so 0xff turns into 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Where char is signed, a byte from 0x80 up would shift to a negative index into hex.
    auto c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The default 32 bytes make 44 base64 characters, of which one is padding, so the token has 43.
std::string random_token(std::size_t n) { return base64url_encode(random_bytes(n)); }

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("bad base64");
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("bad base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "TQ==" decodes to three bytes with two of them padding, which leaves the single byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64url_encode(std::string_view data) {
  std::string out = base64_encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  std::string padded;
  for (char c : text) {
    if (c == '-') padded += '+';
    else if (c == '_') padded += '/';
    else if (c == '+' || c == '/' || c == '=') throw std::invalid_argument("bad base64url");
    else padded += c;
  }
  // One leftover character carries 6 bits, too few for a byte, so no padding can complete it. A
  // remainder of 2 gets two '=' and a remainder of 3 gets one.
  if (padded.size() % 4 == 1) throw std::invalid_argument("bad base64url");
  while (padded.size() % 4 != 0) padded += '=';
  return base64_decode(padded);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  char buf[3];
  for (unsigned char c : digest) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Returns the 32 raw bytes, not hex as sha256_hex does.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &len)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(digest), len);
}

bool equal_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the lengths must match first; a length
  // mismatch returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password) {
  // A fresh salt each time gives the same password a different stored text.
  auto salt = random_bytes(SALT_BYTES);
  auto hash = scrypt(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P);
  // '$' is not in the base64 alphabet, so splitting on it always yields the six parts
  // verify_password expects.
  return "scrypt$" + std::to_string(SCRYPT_N) + "$" + std::to_string(SCRYPT_R) + "$" + std::to_string(SCRYPT_P) +
         "$" + base64_encode(salt) + "$" + base64_encode(hash);
}

bool verify_password(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  try {
    auto n = std::stoull(std::string(parts[1]));
    auto r = std::stoull(std::string(parts[2]));
    auto p = std::stoull(std::string(parts[3]));
    auto salt = base64_decode(parts[4]);
    auto expected = base64_decode(parts[5]);
    return equal_secret(scrypt(password, salt, n, r, p), expected);
  } catch (const std::exception&) {
    // Unparsable numbers, bad base64 and a failed scrypt run all count as a wrong password; the
    // caller sees no exception from them.
    return false;
  }
}

}  // namespace parlowick::service
