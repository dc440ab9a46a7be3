/*
 * Checks the pure helpers behind an upload: size text, URL building, deadlines, status and error
 * text, and the choice of ffmpeg. No request is sent; most tests compare a table of inputs with
 * exact results. The ffmpeg test also listens to the debug-log event, so it verifies the messages
 * along with the returned path.
 */
#include "upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "net/http_client.h"
#include "shell/events.h"
#include "support/process.h"

using parlowick::Json;
using parlowick::UploadRequest;
namespace fs = std::filesystem;

TEST(Upload, FormatSize) {
  // The unit is chosen from the byte count before rounding, so 1048575 bytes, one short of a
  // megabyte, prints as "1024.0 KB". 865587 / 1024 is 845.299, shown as 845.3.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},       {865'587, "845.3 KB"},
      {1'048'575, "1024.0 KB"}, {1'048'576, "1.0 MB"}, {241'172'480, "230.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(parlowick::format_size(bytes), text) << bytes;
}

TEST(Upload, PercentEncode) {
  // Encoding works on bytes, not characters: "é" is two bytes in UTF-8 and gives two escapes. The
  // last input needs an explicit length because it starts with a zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", "%20"},
      {"&", "%26"},
      {"é", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d?e/f+g%h", "a%20b%26c%3Dd%3Fe%2Ff%2Bg%25h"},
      {"日", "%E6%97%A5"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(parlowick::percent_encode(text), encoded) << text;
}

TEST(Upload, UrlCarriesDurationAndTrackingIdButNeverTheContext) {
  const std::string base = "http://127.0.0.1:8470/api/sessions/upload?duration=";
  struct Case {
    std::optional<std::string> tracking_id, context;
    std::string query;
  };
  // A missing tracking id leaves the parameter out, whereas an empty one is sent as an empty
  // value.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "42"},
      {"", std::nullopt, "42&tracking_id="},
      {"trk-1.a_b~C", "", "42&tracking_id=trk-1.a_b~C"},
      {std::nullopt, "Q&A é", "42"},
      {"x y", "ctx", "42&tracking_id=x%20y"},
  };
  for (const auto& c : cases) {
    UploadRequest request{.api_url = "http://127.0.0.1:8470", .token = "t", .duration = 42, .context = c.context,
                          .tracking_id = c.tracking_id};
    EXPECT_EQ(parlowick::upload_url(request), base + c.query);
  }
  // The base address is joined as given, so its trailing slash is kept and doubles, and a negative
  // duration is printed with its sign.
  UploadRequest slash{.api_url = "https://api.example.test/", .duration = -3};
  EXPECT_EQ(parlowick::upload_url(slash), "https://api.example.test//api/sessions/upload?duration=-3");
}

TEST(Upload, DeadlineGrowsWithTheFileAtTheSlowestRate) {
  using std::chrono::seconds;
  // 60 s plus one second for each started 16 KiB. One byte past 16 KiB therefore costs a second
  // more, and 14400000 / 16384 = 878.9 becomes 879.
  EXPECT_EQ(parlowick::upload_deadline(0), seconds(60));
  EXPECT_EQ(parlowick::upload_deadline(16 * 1024), seconds(61));
  EXPECT_EQ(parlowick::upload_deadline(16 * 1024 + 1), seconds(62));
  // An hour of Opus (about 14 MB) and of raw WAV (230 MB).
  EXPECT_EQ(parlowick::upload_deadline(14'400'000), seconds(60 + 879));
  EXPECT_EQ(parlowick::upload_deadline(230'400'000), seconds(60 + 14063));
  // The second argument replaces the 60 s base, and 1.5 s is rounded up to whole seconds.
  EXPECT_EQ(parlowick::upload_deadline(0, std::chrono::milliseconds(1500)), seconds(2));
}

TEST(Upload, StatusTextHasTheStandardReason) {
  EXPECT_EQ(parlowick::net::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(parlowick::net::status_text(401), "401 Unauthorized");
  EXPECT_EQ(parlowick::net::status_text(413), "413 Payload Too Large");
  // A code with no standard reason still gets a placeholder text.
  EXPECT_EQ(parlowick::net::status_text(599), "599 <unknown status code>");
}

TEST(Upload, ErrorBodyTextFollowsBomThenCharset) {
  struct Case {
    std::string content_type, body, text;
  };
  // A byte order mark outranks the header's charset, and an unknown charset falls back to UTF-8.
  // Invalid bytes become U+FFFD, written here as ef bf bd. Literals such as "a\xff" "b" are split
  // because a hex escape would otherwise swallow the following b.
  const Case cases[] = {
      {"", "caf\xc3\xa9", "café"},
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "café"},
      {"text/plain;charset=\"utf-8\"", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"text/plain; charset=x-no-such-charset", "caf\xc3\xa9", "café"},
      {"text/plain; charset=ISO-8859-1", "\xef\xbb\xbf" "caf\xc3\xa9", "café"},
      {"text/plain", std::string("\xff\xfeh\0i\0", 6), "hi"},
  };
  for (const auto& c : cases) {
    parlowick::net::HttpResponse response{.status = 500, .content_type = c.content_type, .body = c.body};
    EXPECT_EQ(parlowick::net::body_text(response), c.text) << c.content_type;
  }
}

TEST(Upload, FindFfmpegPrefersAnythingInTheResourceDir) {
  std::mutex mutex;
  std::vector<std::string> logs;
  parlowick::shell::set_event_sink([&](const std::string& name, const std::string& payload) {
    if (name != "debug-log") return;
    std::string line = Json::parse(payload).get<std::string>();
    std::lock_guard lock(mutex);
    // Cuts the time prefix, which ends at the first "] ", so only the message is compared.
    logs.push_back(line.substr(line.find("] ") + 2));
  });
  parlowick::test::TempDir empty, bundled;
  // The file has no execute permission and no program in it: existence alone decides the choice.
  std::ofstream(bundled.path / "ffmpeg") << "not even executable";
  const std::string empty_candidate = (empty.path / "ffmpeg").string();
  const std::string bundled_candidate = (bundled.path / "ffmpeg").string();

  struct Case {
    std::optional<fs::path> dir;
    std::string program;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {std::nullopt, "ffmpeg", {"[ffmpeg] could not resolve resource_dir"}},
      {empty.path, "ffmpeg",
       {"[ffmpeg] checking bundled path: " + empty_candidate, "[ffmpeg] bundled not found, falling back to PATH"}},
      {bundled.path, bundled_candidate,
       {"[ffmpeg] checking bundled path: " + bundled_candidate, "[ffmpeg] found bundled ffmpeg"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_EQ(parlowick::find_ffmpeg(c.dir), c.program);
    EXPECT_EQ(logs, c.logs);
  }
  // The sink refers to this function's locals, so it must be removed before they go out of scope.
  parlowick::shell::set_event_sink(nullptr);
}
