/*
 * Builds one good token with sign_jwt, then spoils it in one way per case and checks that
 * verify_jwt throws a JwtError with the exact text expected. The good token is cut into header,
 * payload and signature, which the cases put together anew; a lambda signs payloads that are not
 * valid claims with the right key. The expected texts also fix the order of the checks: the
 * algorithm comes before the signature, and the signature before what the payload holds.
 */
#include <gtest/gtest.h>

#include "crypto.h"
#include "jwt.h"

namespace parlowick::service {
namespace {

TEST(Jwt, OnlyAnUnchangedUnexpiredHs256TokenOfOurKeyIsAccepted) {
  const std::string key(48, 'k');
  // The time is passed in, so the expiry cases give the same result whenever the test runs.
  const std::int64_t now = 1'800'000'000;
  const Json claims{{"sub", "user-a"}, {"session_id", "s-1"}, {"exp", now + 1}};
  const std::string token = sign_jwt(claims, key);
  // An expiry of now + 1 is the earliest that still passes; the case with exactly now is refused.
  EXPECT_EQ(verify_jwt(token, key, now), claims);

  const auto first = token.find('.'), second = token.rfind('.');
  const std::string head = token.substr(0, first);
  const std::string body = token.substr(first + 1, second - first - 1);
  const std::string signature = token.substr(second + 1);
  auto encoded = [](const Json& j) { return base64url_encode(j.dump()); };
  auto with_claims = [&](Json changes) {
    // A copy, so one case's changes do not reach the next; the claims not named in the changes
    // stay.
    Json c = claims;
    c.update(changes);
    return c;
  };
  // Signed with our key whatever it holds: only the payload's own faults are left.
  auto signed_payload = [&](const std::string& payload) {
    // The signature covers the encoded text "header.payload", not the JSON behind it, so it fits
    // even a payload that cannot be parsed.
    const std::string input = head + "." + base64url_encode(payload);
    return input + "." + base64url_encode(hmac_sha256(key, input));
  };
  const std::string deep(100000, '[');
  std::string flipped = signature;
  // The tenth index carries six full bits of the signature. The last of its 43 characters carries
  // only four, so a change there could decode to the same 32 bytes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  const struct {
    const char* what;
    std::string token;
    const char* error;
  } cases[] = {
      {"signature changed", head + "." + body + "." + flipped, "signature is invalid"},
      {"signed with another key", sign_jwt(claims, std::string(48, 'x')), "signature is invalid"},
      {"payload changed", head + "." + encoded(with_claims({{"sub", "user-b"}})) + "." + signature,
       "signature is invalid"},
      {"alg none without a signature", encoded({{"alg", "none"}, {"typ", "JWT"}}) + "." + body + ".",
       "signing method is not HS256"},
      {"alg none with the original signature", encoded({{"alg", "none"}}) + "." + body + "." + signature,
       "signing method is not HS256"},
      {"another algorithm", encoded({{"alg", "HS512"}, {"typ", "JWT"}}) + "." + body + "." + signature,
       "signing method is not HS256"},
      {"no algorithm", encoded({{"typ", "JWT"}}) + "." + body + "." + signature, "signing method is not HS256"},
      {"algorithm not a text", encoded({{"alg", 256}}) + "." + body + "." + signature, "signing method is not HS256"},
      {"header nested 100,000 deep", base64url_encode("{\"alg\":" + deep) + "." + body + "." + signature,
       "signing method is not HS256"},
      {"payload not JSON, unsigned", head + "." + base64url_encode("{sub") + "." + signature, "signature is invalid"},
      {"expired a second ago", sign_jwt(with_claims({{"exp", now - 1}}), key), "token is expired"},
      {"expiring now", sign_jwt(with_claims({{"exp", now}}), key), "token is expired"},
      {"no expiry", sign_jwt(Json{{"sub", "user-a"}, {"session_id", "s-1"}}, key), "token has no expiry"},
      {"expiry as text", sign_jwt(with_claims({{"exp", std::to_string(now + 60)}}), key), "token has no expiry"},
      {"claims not an object", sign_jwt(Json::array({claims}), key), "token is malformed"},
      {"two parts", head + "." + body, "token is malformed"},
      {"four parts", token + ".x", "token is malformed"},
      {"empty", "", "token is malformed"},
      {"base64 instead of base64url", head + "." + body + "." + signature + "=", "token is malformed"},
      {"payload not JSON", signed_payload("{sub"), "token is malformed"},
      {"payload nested 100 deep", signed_payload(std::string(100, '[') + std::string(100, ']')), "token is malformed"},
  };
  for (const auto& c : cases) {
    try {
      // The failure is added without leaving the loop, so the remaining cases still run.
      verify_jwt(c.token, key, now);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const JwtError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace parlowick::service
