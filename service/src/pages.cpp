// The product's few web pages (home, e-mail confirmed, privacy, terms) as plain HTML.

#include "pages.h"

#include <map>

namespace parlowick::service {
namespace {

// Answers GET requests for a fixed set of paths with HTML held in memory. page wraps a title and a
// body in the shared frame, pages builds all of them once into a map keyed by path, and
// handle_page looks the request up there. Title and body go in unescaped, so they must already be
// valid HTML. A request that matches nothing yields an empty result, not an error answer, which
// leaves the choice to the caller.
std::string page(const std::string& title, const std::string& body) {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + title + R"( · Parlowick</title>
<style>
  body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 3rem auto; padding: 0 1rem;
         line-height: 1.55; color: #1f2933; background: #fbfbfa; }
  h1 { font-size: 1.6rem; }
  .error { color: #b42318; }
  nav a { margin-right: 1rem; }
</style>
</head>
<body>
)" + body + R"(
<nav><a href="/privacy">Privacy</a><a href="/terms">Terms</a></nav>
</body>
</html>
)";
}

// Built at the first call and unchanged after that, so threads can read it together. The
// confirmation page needs its script because browsers do not send the fragment to the server: the
// served text is the same for success and failure, and the browser swaps in the reason. It is set
// through textContent, so markup inside it shows as plain text.
const std::map<std::string, std::string>& pages() {
  static const std::map<std::string, std::string> all{
      {"/", page("Parlowick", R"(<h1>Parlowick</h1>
<p>This is the local Parlowick service: sign-in, session history and profile for the Parlowick
desktop application on this machine.</p>)")},
      {"/auth/confirmed", page("Email confirmed", R"(<h1 id="title">Your email is confirmed</h1>
<p id="text">Your account is ready. Go back to Parlowick and sign in with your email and password.</p>
<script>
  // A link that was already used or is unknown comes back with the reason in the fragment.
  const reason = new URLSearchParams(location.hash.slice(1)).get("error_description");
  if (reason) {
    document.getElementById("title").textContent = "This link cannot be used";
    const text = document.getElementById("text");
    text.textContent = reason + ". Sign up again in Parlowick to get a new link.";
    text.className = "error";
  }
</script>)")},
      {"/privacy", page("Privacy", R"(<h1>Privacy</h1>
<p>Parlowick keeps your account (email address and a salted hash of your password), your résumé
text, your uploaded session recordings and what is derived from them (status, transcripts,
summaries, scores and insights) in this service's data directory on this machine.</p>
<p>Nothing is sent anywhere else. Only you, signed in, can read your sessions and your profile.
Deleting the service's data directory deletes all of it.</p>)")},
      {"/terms", page("Terms", R"(<h1>Terms</h1>
<p>Parlowick is a coaching aid. Its transcripts, tips and scores are suggestions, not advice you
must follow, and may be wrong.</p>
<p>Record a conversation only where you are allowed to: many places require the consent of everyone
taking part. You are responsible for what you record and upload.</p>)")},
  };
  return all;
}

}  // namespace

std::optional<Response> handle_page(const Request& req) {
  // Any other method, HEAD included, is left to the caller.
  if (req.method != "GET") return std::nullopt;
  // The match is exact: "/privacy" is found, "/privacy/" is not. A query does not matter, since
  // req.path excludes it.
  auto it = pages().find(req.path);
  if (it == pages().end()) return std::nullopt;
  // The response gets its own copy of the HTML, so changing its body leaves the shared map as it
  // is.
  return Response{200, "text/html; charset=utf-8", it->second, {}};
}

}  // namespace parlowick::service
