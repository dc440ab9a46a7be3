// The auth endpoints under /auth/v1 (sign-up, tokens, user, logout, e-mail link) and token checks.

#include "auth.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>

#include "crypto.h"
#include "jwt.h"
#include "log.h"
#include "store.h"

namespace parlowick::service {
namespace {

// Answers the sign-up, token, user, logout and confirmation requests, and checks access tokens for
// handlers elsewhere. handle_auth picks a handler by path and method; the handler validates the
// input, works on the store through svc.db and answers through auth_json or auth_error. A sign-in
// makes a random refresh token, hands the store its hash, and signs an access token naming the
// stored session. authenticate_token later ties that token back to the session, so a signature
// alone is not enough. Whatever reaches the client as a refresh or confirmation token goes to the
// store as a SHA-256 hash.
constexpr std::int64_t ACCESS_TOKEN_SECONDS = 3600;
// The weak_password message in signup spells this number out, so a change here needs one there
// too.
constexpr std::size_t MIN_PASSWORD_LENGTH = 6;
// Responses carry the error format of this API version: {"code": …, "message": …}.
constexpr const char* API_VERSION = "2024-01-01";

// Whole seconds, the unit in which the JWT claims iat and exp are written and checked.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// JSON answers are built here so that they carry the version header. The 204 from logout has no
// body and adds the same header by hand.
Response auth_json(int status, const Json& body) {
  auto res = json_response(status, body);
  res.headers.emplace_back("X-Supabase-Api-Version", API_VERSION);
  return res;
}

Response auth_error(int status, const std::string& code, const std::string& message) {
  return auth_json(status, Json{{"code", code}, {"message", message}});
}

Response auth_error(const AuthFailure& f) { return auth_error(f.status, f.code, f.message); }

// An unset value becomes an explicit JSON null, so the key stays in the answer instead of
// disappearing.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The stored user data came from a sign-up: it is read with the same limit as it came in with.
Json stored_metadata(const User& u) {
  // Text that does not parse, or parses to something other than an object, yields an empty object,
  // so user_metadata is an object in both the user answer and the token claims.
  Json metadata = parse_outside_json(u.user_metadata);
  return metadata.is_object() ? metadata : Json::object();
}

Json user_json(const User& u) {
  Json metadata = stored_metadata(u);
  // There is no separate identity record: the single entry is derived from the user row, and its
  // three ids are all the user's id.
  Json identity{{"identity_id", u.id},
                {"id", u.id},
                {"user_id", u.id},
                {"identity_data",
                 {{"email", u.email}, {"email_verified", u.email_confirmed_at.has_value()}, {"phone_verified", false},
                  {"sub", u.id}}},
                {"provider", "email"},
                {"last_sign_in_at", nullable(u.last_sign_in_at)},
                {"created_at", u.created_at},
                {"updated_at", u.updated_at},
                {"email", u.email}};
  return Json{{"id", u.id},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", u.email},
              {"email_confirmed_at", nullable(u.email_confirmed_at)},
              {"phone", ""},
              {"confirmation_sent_at", nullable(u.confirmation_sent_at)},
              {"confirmed_at", nullable(u.email_confirmed_at)},
              {"last_sign_in_at", nullable(u.last_sign_in_at)},
              {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
              {"user_metadata", metadata},
              {"identities", Json::array({identity})},
              {"created_at", u.created_at},
              {"updated_at", u.updated_at},
              {"is_anonymous", false}};
}

// Tests only (--token-file): the tokens a test run must never find in a log.
void record_tokens(Service& svc, const std::string& access_token, const std::string& refresh_token) {
  // With no token file configured nothing is written; otherwise each call appends two lines, the
  // access token first and then the refresh token.
  if (svc.options.token_file.empty()) return;
  std::ofstream out(svc.options.token_file, std::ios::app);
  out << access_token << '\n' << refresh_token << '\n';
}

// A new signed-in session: an access token and a refresh token.
Json session_json(Service& svc, const User& user, const std::string& session_id, const std::string& refresh_token) {
  // One clock reading serves iat, exp, the amr timestamp and expires_at, so they agree exactly:
  // with now at 1000, both exp and expires_at are 4600.
  auto now = unix_now();
  auto expires_at = now + ACCESS_TOKEN_SECONDS;
  Json claims{{"iss", svc.site_url + "/auth/v1"},
              {"sub", user.id},
              {"aud", "authenticated"},
              {"exp", expires_at},
              {"iat", now},
              {"email", user.email},
              {"phone", ""},
              {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
              {"user_metadata", stored_metadata(user)},
              {"role", "authenticated"},
              {"aal", "aal1"},
              {"amr", Json::array({Json{{"method", "password"}, {"timestamp", now}}})},
              {"session_id", session_id},
              {"is_anonymous", false}};
  auto access_token = sign_jwt(claims, svc.jwt_secret);
  record_tokens(svc, access_token, refresh_token);
  return Json{{"access_token", access_token},
              {"token_type", "bearer"},
              {"expires_in", ACCESS_TOKEN_SECONDS},
              {"expires_at", expires_at},
              {"refresh_token", refresh_token},
              {"user", user_json(user)}};
}

Json sign_in(Service& svc, const User& user) {
  // The plain refresh token exists only here and in the answer; the store receives its hash, which
  // refresh_grant computes again to find the session.
  auto refresh_token = random_token();
  auto session_id = create_auth_session(svc.db, user.id, sha256_hex(refresh_token));
  // The user is read again after the session is created, so the answer shows the row as it stands
  // then and not the caller's older copy.
  return session_json(svc, *find_user_by_id(svc.db, user.id), session_id, refresh_token);
}

bool valid_email(const std::string& email) {
  static const std::regex pattern(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  return email.size() <= 255 && std::regex_match(email, pattern);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Where the confirmation link leads: the requested page when it is one of our own, else ours.
std::string confirmation_redirect(Service& svc, const Request& req) {
  auto it = req.query.find("redirect_to");
  // The slash is part of the prefix test: without it, an address whose host merely begins with the
  // site's own name would pass. A target that fails this test or the one for control characters is
  // dropped without an error, and the default page is used.
  if (it != req.query.end() && (it->second == svc.site_url || it->second.rfind(svc.site_url + "/", 0) == 0)) {
    // It becomes a header value: no control characters.
    bool printable = std::all_of(it->second.begin(), it->second.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
    if (printable) return it->second;
  }
  return svc.site_url + "/auth/confirmed";
}

// There is no mail server: the link goes to the console and to a file in the data directory.
void send_confirmation(Service& svc, const User& user, const std::string& token, const std::string& redirect_to) {
  // Both values are encoded so that an & or # inside the target stays part of redirect_to. verify
  // reads the parameter back and puts it through confirmation_redirect again, since the link may
  // have been edited in between.
  std::string link = svc.site_url + "/auth/v1/verify?token=" + percent_encode(token) +
                     "&type=signup&redirect_to=" + percent_encode(redirect_to);
  log_line("[auth] confirmation link for ", user.email, ": ", link);
  std::ofstream out(svc.confirmation_links, std::ios::app);
  out << user.email << ' ' << link << '\n';
}

std::optional<Json> json_body(const Request& req, Response& error) {
  // `error` is written only when nothing is returned, so callers hand it on in that case alone. An
  // array or a bare value is refused like malformed text, because the handlers look fields up by
  // name.
  Json body = parse_outside_json(req.body);
  if (body.is_discarded() || !body.is_object()) {
    error = auth_error(400, "bad_json", "Could not parse request body as JSON");
    return std::nullopt;
  }
  return body;
}

// A missing field and one of another type both read as an empty string, so a password sent as the
// number 123456 is answered as if none had been given.
std::string string_field(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the input before touching the store, then takes one of three ways: a known address is
// refused or has its pending sign-up replaced, auto-confirm signs the new user in at once, and
// otherwise the user is created and sent a link. Only the auto-confirm answer holds tokens; the
// others return the bare user.
Response signup(Service& svc, const Request& req) {
  Response error;
  auto body = json_body(req, error);
  if (!body) return error;
  std::string email = lower(string_field(*body, "email"));
  std::string password = string_field(*body, "password");
  if (email.empty()) return auth_error(400, "validation_failed", "To signup, please provide your email");
  if (!valid_email(email)) return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
  if (password.empty()) return auth_error(422, "validation_failed", "Signup requires a valid password");
  if (password.size() < MIN_PASSWORD_LENGTH) {
    auto res = auth_error(422, "weak_password", "Password should be at least 6 characters.");
    // The finished error body is parsed again to gain one more key next to code and message:
    // weak_password, holding {"reasons": ["length"]}.
    Json b = Json::parse(res.body);
    b["weak_password"] = {{"reasons", {"length"}}};
    res.body = b.dump();
    return res;
  }
  Json metadata = Json::object();
  // Optional: a "data" field that is missing or not an object leaves the metadata empty and the
  // sign-up goes on. Moving it out of the body is fine because email and password were copied
  // before.
  if (auto data = body->find("data"); data != body->end() && data->is_object()) metadata = std::move(*data);
  auto redirect_to = confirmation_redirect(svc, req);

  if (auto existing = find_user_by_email(svc.db, email)) {
    // Not confirmed yet: whoever signed up first may not own the address. The newest sign-up's
    // password and data replace the earlier ones, and only its link confirms.
    auto token = random_token();
    // The order matters: for a confirmed user the || stops here, so no password is hashed and
    // nothing is replaced. A replacement the store reports as not done gets the same answer as a
    // confirmed address.
    if (existing->email_confirmed_at ||
        !replace_unconfirmed_signup(svc.db, existing->id, hash_password(password), metadata.dump(), sha256_hex(token))) {
      return auth_error(422, "user_already_exists", "User already registered");
    }
    // Read again because `existing` still holds the row from before the replacement, with the
    // earlier sign-up's metadata.
    auto user = *find_user_by_id(svc.db, existing->id);
    send_confirmation(svc, user, token, redirect_to);
    return auth_json(200, user_json(user));
  }

  // Reached only for an address not yet in the store. No token is made and no link is sent; the
  // answer is a full session.
  if (svc.options.auto_confirm) {
    auto user = create_user(svc.db, email, hash_password(password), metadata.dump(), "");
    return auth_json(200, sign_in(svc, user));
  }
  // The token itself travels in the link and its hash goes to the store; verify hashes what the
  // link brings back to match the two.
  auto token = random_token();
  auto user = create_user(svc.db, email, hash_password(password), metadata.dump(), sha256_hex(token));
  send_confirmation(svc, user, token, redirect_to);
  return auth_json(200, user_json(user));
}

Response password_grant(Service& svc, const Request& req) {
  Response error;
  auto body = json_body(req, error);
  if (!body) return error;
  std::string email = lower(string_field(*body, "email"));
  std::string password = string_field(*body, "password");
  if (email.empty()) return auth_error(400, "validation_failed", "missing email or phone");
  auto user = find_user_by_email(svc.db, email);
  // An unknown address and a wrong password share one answer. That the address is still
  // unconfirmed is said only after the password has matched.
  if (!user || !verify_password(password, user->password_hash)) {
    return auth_error(400, "invalid_credentials", "Invalid login credentials");
  }
  if (!user->email_confirmed_at) return auth_error(400, "email_not_confirmed", "Email not confirmed");
  return auth_json(200, sign_in(svc, *user));
}

Response refresh_grant(Service& svc, const Request& req) {
  Response error;
  auto body = json_body(req, error);
  if (!body) return error;
  std::string refresh_token = string_field(*body, "refresh_token");
  if (refresh_token.empty()) return auth_error(400, "validation_failed", "refresh_token required");
  // The successor is made before the lookup because the store takes the old and the new hash in
  // one call. If the rotation is refused, it is simply discarded.
  auto next = random_token();
  auto result = rotate_refresh_token(svc.db, sha256_hex(refresh_token), sha256_hex(next));
  switch (result.outcome) {
    case RefreshOutcome::NotFound:
      return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    case RefreshOutcome::AlreadyUsed:
      return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    case RefreshOutcome::Rotated:
      break;
  }
  auto user = find_user_by_id(svc.db, result.user_id);
  if (!user) return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  // The session id is carried over, so a refresh continues the same session: the new access token
  // passes the same session check, and signing that session out ends it as well.
  return auth_json(200, session_json(svc, *user, result.session_id, next));
}

Response token(Service& svc, const Request& req) {
  // The grant type comes from the query string, while the credentials are in the JSON body. A
  // missing type becomes an empty string and ends in unsupported_grant_type.
  auto grant = req.query.find("grant_type");
  std::string type = grant == req.query.end() ? "" : grant->second;
  if (type == "password") return password_grant(svc, req);
  if (type == "refresh_token") return refresh_grant(svc, req);
  return auth_error(400, "validation_failed", "unsupported_grant_type");
}

Response get_user(Service& svc, const Request& req) {
  AuthFailure failure;
  auto caller = authenticate(svc, req, failure);
  if (!caller) return auth_error(failure);
  auto user = find_user_by_id(svc.db, caller->user_id);
  // The token passed its checks but the user row is gone, so this is a 403 of its own and not an
  // empty user.
  if (!user) return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
  return auth_json(200, user_json(*user));
}

Response logout(Service& svc, const Request& req) {
  AuthFailure failure;
  auto caller = authenticate(svc, req, failure);
  if (!caller) return auth_error(failure);
  auto scope_it = req.query.find("scope");
  // Without a scope the sign-out is global. An unknown scope is refused before any session is
  // touched.
  std::string scope = scope_it == req.query.end() ? "global" : scope_it->second;
  if (scope == "global") sign_out(svc.db, caller->user_id, caller->session_id, SignOutScope::Global);
  else if (scope == "local") sign_out(svc.db, caller->user_id, caller->session_id, SignOutScope::Local);
  else if (scope == "others") sign_out(svc.db, caller->user_id, caller->session_id, SignOutScope::Others);
  else return auth_error(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
  Response res{204, "", "", {{"X-Supabase-Api-Version", API_VERSION}}};
  return res;
}

// The confirmation link from the e-mail, opened in a browser.
Response verify(Service& svc, const Request& req) {
  // Worked out first because success and failure both lead to this page; only the fragment
  // differs.
  auto redirect_to = confirmation_redirect(svc, req);
  auto token_it = req.query.find("token");
  auto type_it = req.query.find("type");
  // The conditions run from left to right with confirm_user last, so a link with a missing or
  // empty token, or a type other than signup, never reaches the store.
  bool ok = token_it != req.query.end() && !token_it->second.empty() && type_it != req.query.end() &&
            type_it->second == "signup" && confirm_user(svc.db, sha256_hex(token_it->second)).has_value();
  if (!ok) {
    // The error travels in the URL fragment, which the browser keeps to itself, so it is for
    // script on the target page to read.
    return redirect_response(redirect_to +
                             "#error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+"
                             "has+expired");
  }
  return redirect_response(redirect_to);
}

}  // namespace

// A missing Bearer token is the only 401 here; a token that is present but fails a check gives 403
// from authenticate_token. `failure` is set whenever nothing is returned.
std::optional<Caller> authenticate(Service& svc, const Request& req, AuthFailure& failure) {
  auto token = bearer_token(req);
  if (!token) {
    failure = {401, "no_authorization", "This endpoint requires a valid Bearer token"};
    return std::nullopt;
  }
  return authenticate_token(svc, *token, failure);
}

std::optional<Caller> authenticate_token(Service& svc, const std::string& token, AuthFailure& failure) {
  Json claims;
  try {
    // The current time is passed in for the expiry check. A JwtError becomes an ordinary failure
    // with its text appended to the message.
    claims = verify_jwt(token, svc.jwt_secret, unix_now());
  } catch (const JwtError& e) {
    failure = {403, "bad_jwt", std::string("invalid JWT: unable to parse or verify signature, ") + e.what()};
    return std::nullopt;
  }
  auto sub = claims.find("sub");
  auto sid = claims.find("session_id");
  // The types are tested before get<std::string> below, which would throw on a number or null.
  if (sub == claims.end() || !sub->is_string() || sid == claims.end() || !sid->is_string()) {
    failure = {403, "bad_jwt", "invalid claim: missing sub or session_id claim"};
    return std::nullopt;
  }
  Caller caller{sub->get<std::string>(), sid->get<std::string>()};
  // This lookup lets a logout take effect before the token's 3600 seconds are over: signature and
  // expiry still hold, but the session is gone. Session and user are checked as a pair, so a
  // session id counts only for its own user.
  if (!auth_session_exists(svc.db, caller.session_id, caller.user_id)) {
    failure = {403, "session_not_found", "Session from session_id claim in JWT does not exist"};
    return std::nullopt;
  }
  return caller;
}

Response handle_auth(Service& svc, const Request& req) {
  const std::string& p = req.path;
  // The link from the e-mail is opened by a browser, which has no client key.
  if (p == "/auth/v1/verify" && req.method == "GET") return verify(svc, req);

  // The key is checked before the path, so an unknown path without a key is answered with 401 and
  // not 404.
  auto key = req.header("apikey");
  if (!key) return auth_json(401, Json{{"message", "No API key found in request"}});
  if (!equal_secret(*key, svc.options.public_key)) return auth_json(401, Json{{"message", "Invalid API key"}});

  if (p == "/auth/v1/signup" && req.method == "POST") return signup(svc, req);
  if (p == "/auth/v1/token" && req.method == "POST") return token(svc, req);
  if (p == "/auth/v1/user" && req.method == "GET") return get_user(svc, req);
  if (p == "/auth/v1/logout" && req.method == "POST") return logout(svc, req);
  if (p == "/auth/v1/health" && req.method == "GET") {
    return auth_json(200, Json{{"version", PARLOWICK_SERVICE_VERSION}, {"name", "parlowick-auth"}});
  }
  // A known path with the wrong method ends here as well: a GET on /auth/v1/signup is a 404.
  return auth_error(404, "not_found", "Not found");
}

}  // namespace parlowick::service
