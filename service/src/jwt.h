#pragma once

// HS256 JSON Web Tokens: the access tokens the service signs and checks.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "http_types.h"

namespace parlowick::service {

struct JwtError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An HS256 JSON Web Token over `claims`.
std::string sign_jwt(const Json& claims, const std::string& secret);
// The claims of a token signed with `secret` whose "exp" lies after `now` (seconds since the epoch).
// Throws JwtError saying what is wrong.
Json verify_jwt(const std::string& token, const std::string& secret, std::int64_t now);

}  // namespace parlowick::service
