#pragma once

// The auth endpoints under /auth/v1 and the access-token checks the other handlers rely on.

#include <optional>
#include <string>

#include "http_types.h"
#include "service.h"

namespace parlowick::service {

// The user behind a valid access token.
struct Caller {
  std::string user_id;
  std::string session_id;
};

struct AuthFailure {
  int status;
  std::string code;
  std::string message;
};

// Checks a Bearer access token: signature, expiry and that its session has not been signed out.
std::optional<Caller> authenticate(Service& svc, const Request& req, AuthFailure& failure);
// The same checks for a token that came another way (the coaching WebSocket's query).
std::optional<Caller> authenticate_token(Service& svc, const std::string& token, AuthFailure& failure);

// The auth endpoints under /auth/v1, in the shapes and wordings that supabase-js expects.
Response handle_auth(Service& svc, const Request& req);

}  // namespace parlowick::service
