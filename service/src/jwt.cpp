// HS256 JSON Web Tokens: the access tokens the service signs and checks.

#include "jwt.h"

#include "crypto.h"

namespace parlowick::service {

// Signs claims into a token of three base64url pieces joined by dots, and checks such tokens on
// their return. The signature is an HMAC over the first two pieces as text, so verify_jwt computes
// it over the received characters instead of encoding the JSON again. It checks the shape, the
// algorithm, the signature and the expiry in that order, and throws JwtError at the first that
// fails.
std::string sign_jwt(const Json& claims, const std::string& secret) {
  Json header{{"alg", "HS256"}, {"typ", "JWT"}};
  std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

Json verify_jwt(const std::string& token, const std::string& secret, std::int64_t now) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. In "aa.bbb.cc" they stand at 2 and 6, so the signed text is
  // "aa.bbb" and the claims are the 3 characters from 3.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    throw JwtError("token is malformed");
  }
  std::string signing_input = token.substr(0, second);
  Json header;
  std::string signature;
  try {
    // Malformed JSON does not throw here but gives a discarded value, which the is_object test
    // below turns away.
    header = parse_outside_json(base64url_decode(token.substr(0, first)));
    signature = base64url_decode(token.substr(second + 1));
  } catch (const std::exception&) {
    throw JwtError("token is malformed");
  }
  // Only our own algorithm: never "none", never one the token chooses.
  if (!header.is_object() || !header.contains("alg") || header.at("alg") != "HS256") {
    throw JwtError("signing method is not HS256");
  }
  if (!equal_secret(signature, hmac_sha256(secret, signing_input))) throw JwtError("signature is invalid");
  // Only what we signed ourselves is read further.
  Json claims;
  try {
    claims = parse_outside_json(base64url_decode(token.substr(first + 1, second - first - 1)));
  } catch (const std::exception&) {
    throw JwtError("token is malformed");
  }
  if (!claims.is_object()) throw JwtError("token is malformed");
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) throw JwtError("token has no expiry");
  // The token is already expired in the second that "exp" names: with an expiry of 1000 it passes
  // at 999 and fails at 1000.
  if (exp->get<double>() <= static_cast<double>(now)) throw JwtError("token is expired");
  return claims;
}

}  // namespace parlowick::service
