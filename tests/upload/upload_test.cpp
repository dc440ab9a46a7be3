// The recording upload against real servers on loopback, with the real ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "audio/recorder.h"
#include "commands.h"
#include "shell/events.h"
#include "shell/runtime.h"
#include "support/certificates.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/pulse.h"
#include "upload.h"
#include "upload/http_test_server.h"

namespace fs = std::filesystem;
namespace test = parlowick::test;
using parlowick::Json;
using parlowick::UploadRequest;
using test::CannedResponse;
using test::HttpTestServer;
using namespace std::chrono_literals;

namespace {

// The upload sends this as its bearer token, and the command test also searches the log lines for
// it. It has to stay a string that no log line would contain by chance.
constexpr const char* TOKEN = "secret-access-token-7f3a";

// Sets an environment variable for the scope; the old value comes back afterwards.
class ScopedEnv {
 public:
  // Takes a copy of the old value before setenv, because the pointer from getenv need not survive
  // the change.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left as an empty string, since
  // the two can mean different things to a reader. Nested scopes unwind in reverse order, so each
  // puts back what it found.
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An aggregate, so an initializer that stops after the text leaves `code` empty. The tables of
// cases rely on this: `{false, "..."}` expects a failure that carries no code.
struct Outcome {
  bool ok;
  std::string text;  // the id, or the error text
  std::string code;  // the failure's code, when it has one
};

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A real session recording: a tone for the microphone (left), another for the system
// audio (right), written by the recorder that live sessions use.
void write_recording(const fs::path& path, int tenths_of_second) {
  // An ASSERT in this helper leaves only the helper; the calling test records the failure and runs
  // on. The descriptor is handed to the recorder and is not closed here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The header goes in first with a data size of 0, because the length is not known until the
  // chunks have been pushed.
  ASSERT_EQ(parlowick::audio::write_wav_header(fd, 0), 0);
  {
    parlowick::audio::StereoRecorder recorder(fd);
    // Each side gets 3200 bytes per chunk: 1600 samples of 16 bits, or 100 ms at 16 kHz. With
    // `tenths_of_second` = 30 the recording lasts 3 seconds.
    std::vector<std::uint8_t> mic(3200), system(3200);
    for (int chunk = 0; chunk < tenths_of_second; ++chunk) {
      for (int i = 0; i < 1600; ++i) {
        // Time is counted from the start of the recording, not of the chunk, so the tone runs on
        // without a jump at chunk borders. For chunk 2, sample 0, it is 3200 / 16000 = 0.2 s.
        const double t = (chunk * 1600 + i) / 16000.0;
        auto put = [&](std::vector<std::uint8_t>& out, double freq) {
          auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * freq * t)));
          // Samples are stored low byte first, as WAV PCM needs. The peak value 8000 is 0x1f40 and
          // becomes the bytes 0x40, 0x1f.
          out[2 * i] = static_cast<std::uint8_t>(s & 0xff);
          out[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
        };
        put(mic, 440);
        put(system, 660);
      }
      recorder.push(parlowick::audio::Side::microphone, mic);
      recorder.push(parlowick::audio::Side::system_audio, system);
    }
  }
  // This must come after the block above: the recorder has then been destroyed, and the file is
  // finished by path.
  parlowick::audio::finish_recording(path);
}

// The decoded value of one query parameter of a request target.
std::string query_param(const std::string& target, const std::string& name) {
  // The key is compared only directly after a '?' or '&', so looking for "id" does not match
  // inside "tracking_id=". A parameter that is there but empty gives "", which differs from
  // "(absent)".
  const std::string key = name + "=";
  std::size_t pos = target.find('?');
  while (pos != std::string::npos) {
    ++pos;
    if (target.compare(pos, key.size(), key) == 0) {
      // For "/u?a=1&b=2" and "a", the value starts at 5 and the next '&' is at 6, so one character
      // is taken. For the last parameter find() gives npos; the count is then huge and substr()
      // stops at the end of the string.
      std::string raw = target.substr(pos + key.size(), target.find('&', pos) - pos - key.size());
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Decodes only when two characters follow the '%': "%41" becomes "A", while a cut-off "%4"
        // at the end is copied as it stands. Two characters that do not start with a hex digit
        // make stoi throw. A '+' stays a '+'.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    pos = target.find('&', pos);
  }
  return "(absent)";
}

// VmHWM is the highest resident size the process has reached so far, in kB, so a difference of two
// readings shows growth beyond the earlier peak and not the memory in use at that moment. stol
// skips the blanks before the number and stops at the unit. Gives -1 when the line is not found.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Collects the events that uploads emit, so that a test can compare status steps and log lines
// with what it expects. Tests steer the choice of ffmpeg from here: the resource directory given
// to `upload` has none, and pointing PATH at `empty_path_` takes away the installed one too.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ffmpeg inherits this, so the run's final check sees any ffmpeg left behind.
    ::setenv(test::PROCESS_MARKER, test::PROCESS_MARKER_VALUE, 1);
    // Events can come from upload threads while the test thread reads them, hence the lock. Each
    // payload has to be a JSON string; parsing or get() throws on anything else.
    parlowick::shell::set_event_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(name, Json::parse(payload).get<std::string>());
    });
  }

  // The sink captures `this`, so it is taken out before the fixture's members are destroyed.
  void TearDown() override {
    parlowick::shell::set_event_sink(nullptr);
    EXPECT_TRUE(test::children_named("ffmpeg").empty()) << "an ffmpeg child is left (alive or unreaped)";
  }

  // `duration` is just the number sent in the query; it is not taken from the WAV. The stall limit
  // and the deadline keep their defaults unless a test sets them on the returned request.
  UploadRequest request_for(const std::string& base_url, const fs::path& wav) const {
    return {.wav_path = wav.string(), .api_url = base_url, .token = TOKEN, .duration = 3,
            .context = std::nullopt, .tracking_id = std::nullopt};
  }

  // Runs one upload on this thread, with a resource directory that holds no ffmpeg.
  Outcome upload(const UploadRequest& request) {
    // Only a CommandError becomes an Outcome. Any other exception leaves this method and fails the
    // test, so a wrong exception type is not mistaken for an expected upload failure.
    try {
      return {true, parlowick::upload_recording(request, no_bundled_ffmpeg_.path)};
    } catch (const parlowick::shell::CommandError& e) {
      return {false, e.what(), e.code()};
    }
  }

  // Returns a copy made under the lock, in order of arrival. The tests compare the whole list, so
  // a repeated or extra status fails them.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_)
      if (name == "upload-status") out.push_back(payload);
    return out;
  }

  // Log lines without their time stamps.
  std::vector<std::string> logs() {
    // The text up to and including the first "] " is cut off as the time stamp, so "[T] [upload]
    // done" becomes "[upload] done". The tag in the second pair of brackets stays.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_)
      if (name == "debug-log") out.push_back(payload.substr(payload.find("] ") + 2));
    return out;
  }

  // For tests that run several cases in one fixture: without it, a log line from an earlier case
  // could satisfy a later one.
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  test::TempDir dir_{"parlowick-upload"};
  test::TempDir no_bundled_ffmpeg_{"parlowick-resources"};
  test::TempDir empty_path_{"parlowick-no-ffmpeg"};  // a PATH in which there is no ffmpeg

 private:
  // Guards `events_`, which the event sink writes and the tests read through the methods above.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Needs ffmpeg and ffprobe on the PATH, since the result is judged by probing the bytes that the
// server received.
TEST_F(UploadTest, RecordingIsCompressedToOggOpusAndUploaded) {
  HttpTestServer server;
  const fs::path wav = dir_.path / "session-1.wav";
  write_recording(wav, 30);
  UploadRequest request = request_for(server.base_url(), wav);
  // Holds '-', '.', '_' and '~', the punctuation a URL query carries without percent-encoding, so
  // the target below must show the id unchanged.
  request.tracking_id = "trk-1.A_b~c";

  const Outcome outcome = upload(request);
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, "session-1");

  // requests() returns by value, so the list is kept in a variable; a reference into the temporary
  // would dangle.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/sessions/upload?duration=3&tracking_id=trk-1.A_b~c");
  EXPECT_EQ(got.headers.at("authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(got.headers.at("content-type"), "audio/ogg");
  EXPECT_EQ(got.headers.at("content-length"), std::to_string(got.body.size()));

  const fs::path received = dir_.path / "received.ogg";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before ffprobe opens it.
  std::ofstream(received, std::ios::binary) << got.body;
  EXPECT_EQ(test::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                               "-of", "default=noprint_wrappers=1", received.string()}),
            "codec_name=opus\nsample_rate=48000\nchannels=2\n");

  // Success removes both the recording and the compressed copy made beside it.
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(dir_.path / "session-1.ogg"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"compressing", "uploading", "done"}));
  const std::string size = parlowick::format_size(got.body.size());
  // The full list is compared, in order. A log line added to, removed from or reordered in the
  // upload path has to be changed here as well.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "[upload] compressing audio...",
                        "[ffmpeg] checking bundled path: " + (no_bundled_ffmpeg_.path / "ffmpeg").string(),
                        "[ffmpeg] bundled not found, falling back to PATH",
                        "[upload] compressed to " + size,
                        "[upload] uploading to server...",
                        "[upload] done (" + size + ", session session-1)",
                    }));
}

TEST_F(UploadTest, WithoutFfmpegTheWavItselfIsUploaded) {
  HttpTestServer server;
  const fs::path wav = dir_.path / "session-2.wav";
  write_recording(wav, 10);
  // Read before the upload, because a successful upload deletes the file.
  const std::string bytes = read_file(wav);
  // PATH now names a directory without an ffmpeg, and the resource directory has none either, so
  // starting it fails with "No such file or directory" and the WAV goes out as audio/wav.
  ScopedEnv path("PATH", empty_path_.path.string());

  const Outcome outcome = upload(request_for(server.base_url(), wav));
  ASSERT_TRUE(outcome.ok) << outcome.text;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("content-type"), "audio/wav");
  EXPECT_EQ(requests[0].body, bytes);
  EXPECT_FALSE(fs::exists(wav));
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[upload] ffmpeg not found (No such file or directory (os error 2)), uploading raw WAV"),
            lines.end());
}

// A bundled "ffmpeg" that fails in different ways: the WAV is uploaded instead, and a
// partial ogg is deleted with it after the success.
TEST_F(UploadTest, FailingBundledFfmpegFallsBackToTheWav) {
  HttpTestServer server;
  const fs::path args_file = dir_.path / "args.txt";
  const fs::path niceness_file = dir_.path / "niceness.txt";
  const fs::path inherited_file = dir_.path / "inherited.txt";
  // Like a live session's socket: open without close-on-exec.
  const int ours = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which the child does get. Only a number from 3 up
  // can show whether others are passed on.
  ASSERT_GE(ours, 3);
  struct Case {
    std::string script;  // empty: a bundled file that is not executable
    std::string log;
  };
  // The first script leaves its evidence in files: its niceness, whether our descriptor is open in
  // it, and its arguments. "${12}" is the twelfth argument, the output path; without braces the
  // shell would read $1 followed by a 2. Of its error output only the last line is expected in the
  // log, with the invalid byte \377 turned into U+FFFD. The killed script prints nothing, so its
  // message ends after the colon.
  const Case cases[] = {
      {"sleep 0.2; nice > '" + niceness_file.string() + "'\n"
       "[ -e /proc/$$/fd/" + std::to_string(ours) + " ] && : > '" + inherited_file.string() + "'\n"
       "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n"
       "echo partial > \"${12}\"\n"
       "printf 'Input #0\\nfirst line\\r\\nlast words \\377\\n' >&2\nexit 3\n",
       "[upload] ffmpeg failed (exit exit status: 3): last words \xef\xbf\xbd"},
      {"kill -9 $$\n", "[upload] ffmpeg failed (exit signal: 9 (SIGKILL)): "},
      {"", "[upload] ffmpeg not found (Permission denied (os error 13)), uploading raw WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    test::TempDir resources("parlowick-resources");
    const fs::path fake = resources.path / "ffmpeg";
    // The stream is closed again at the end of this statement. The script is then complete, and no
    // longer open for writing, when the upload tries to run it.
    std::ofstream(fake) << "#!/bin/sh\n" << c.script;
    if (!c.script.empty()) fs::permissions(fake, fs::perms::owner_all);
    const fs::path wav = dir_.path / "session-3.wav";
    write_recording(wav, 10);
    const std::string bytes = read_file(wav);
    clear_events();

    // Calls upload_recording directly because each case has its own resource directory, while the
    // fixture's `upload` passes one without an ffmpeg.
    const Outcome outcome = [&]() -> Outcome {
      try {
        return {true, parlowick::upload_recording(request_for(server.base_url(), wav), resources.path)};
      } catch (const std::exception& e) {
        return {false, e.what()};
      }
    }();
    ASSERT_TRUE(outcome.ok) << outcome.text;
    // One server serves the whole loop, so its list of requests grows and the last entry is the
    // one for this case.
    EXPECT_EQ(server.requests().back().headers.at("content-type"), "audio/wav");
    EXPECT_EQ(server.requests().back().body, bytes);
    const auto lines = logs();
    // Expected for the file without execute permission too: there, the bundled file is reported as
    // found and only starting it fails.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ffmpeg] found bundled ffmpeg"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end());
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(dir_.path / "session-3.ogg"));
  }
  // ffmpeg is asked for exactly this conversion.
  const std::string wav = (dir_.path / "session-3.wav").string();
  // The names are the same in each round, so the paths rebuilt here match what the first script,
  // the only one that writes `args_file`, was given.
  const std::string ogg = (dir_.path / "session-3.ogg").string();
  EXPECT_EQ(read_file(args_file),
            "-y\n-i\n" + wav + "\n-c:a\nlibopus\n-b:a\n32k\n-ar\n48000\n-ac\n2\n" + ogg + "\n");
  // It runs nicer than the app, so that a live session meanwhile keeps its pace.
  EXPECT_EQ(read_file(niceness_file), std::to_string(std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10)) + "\n");
  // It gets none of our descriptors but its standard ones.
  ::close(ours);
  // The descriptor stayed open for the whole loop. Had it been closed earlier, the script could
  // not have found it in any case and this check would show nothing.
  EXPECT_FALSE(fs::exists(inherited_file));
}

// Failures keep both files, so that a retry can succeed and delete them.
TEST_F(UploadTest, ServerAnswersDecideTheResult) {
  struct Case {
    CannedResponse response;
    Outcome outcome;
  };
  // The \xe9 in the 401 body is ISO-8859-1 for é, so the expected text shows that the charset in
  // the content type is obeyed. A successful status with JSON but no string `id`, such as
  // {"id":42} or [], counts as a success with an empty id. A body that is not JSON is a failure
  // without a code, even with status 200.
  const Case cases[] = {
      {{500, "text/plain", "database is down"},
       {false, "upload failed 500 Internal Server Error: database is down", "upload_rejected"}},
      {{401, "text/plain; charset=iso-8859-1", "expired for caf\xe9"},
       {false, "upload failed 401 Unauthorized: expired for café", "upload_rejected"}},
      // Not a refusal: the text alone.
      {{302, "text/plain", "elsewhere"}, {false, "upload failed 302 Found: elsewhere"}},
      {{200, "text/html", "<html>ok</html>"}, {false, "upload parse: error decoding response body"}},
      {{201, "application/json", R"({"id":"s-42","status":"uploading"})"}, {true, "s-42"}},
      {{200, "application/json", R"({"id":42})"}, {true, ""}},
      {{200, "application/json", "[]"}, {true, ""}},
  };
  HttpTestServer server;
  const fs::path wav = dir_.path / "session-4.wav";
  const fs::path ogg = dir_.path / "session-4.ogg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.text);
    write_recording(wav, 10);
    server.respond_with(c.response);
    const Outcome outcome = upload(request_for(server.base_url(), wav));
    EXPECT_EQ(outcome.ok, c.outcome.ok);
    EXPECT_EQ(outcome.text, c.outcome.text);
    EXPECT_EQ(outcome.code, c.outcome.code);
    if (outcome.ok) {
      EXPECT_FALSE(fs::exists(wav));
      EXPECT_FALSE(fs::exists(ogg));
      // The next round writes the recording anew, so a success leaves nothing for it to trip over.
      continue;
    }
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_TRUE(fs::exists(ogg));
    server.respond_with({200, "application/json", R"({"id":"retried"})"});
    // The retry starts with the ogg of the failed attempt still on disk. ffmpeg is called with -y,
    // so it overwrites that file instead of refusing or asking.
    const Outcome retry = upload(request_for(server.base_url(), wav));
    EXPECT_TRUE(retry.ok);
    EXPECT_EQ(retry.text, "retried");
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(ogg));
  }
}

TEST_F(UploadTest, UnreachableServerKeepsTheFilesForARetry) {
  const fs::path wav = dir_.path / "session-5.wav";
  write_recording(wav, 10);
  // A port that nothing listens on, so the connection is refused at once and no time limit is
  // involved.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::free_port());
  UploadRequest request = request_for(refused, wav);
  // An empty tracking id is still sent, as "tracking_id=" in the expected URL below. Only an unset
  // one leaves the parameter out.
  request.tracking_id = "";

  const Outcome outcome = upload(request);
  EXPECT_FALSE(outcome.ok);
  // Only the beginning is compared; the reason that follows the URL is left open.
  EXPECT_TRUE(outcome.text.starts_with("upload request: error sending request for url (" + refused +
                                       "/api/sessions/upload?duration=3&tracking_id=)"))
      << outcome.text;
  EXPECT_EQ(outcome.code, "upload_unreachable");
  // Compression has run before the connection is tried, and "done" never follows a failure.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"compressing", "uploading"}));
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_TRUE(fs::exists(dir_.path / "session-5.ogg"));

  HttpTestServer server;
  const Outcome retry = upload(request_for(server.base_url(), wav));
  EXPECT_TRUE(retry.ok) << retry.text;
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(dir_.path / "session-5.ogg"));
}

// A URL that cannot make a request is no connection problem: its failure has no code.
TEST_F(UploadTest, UnusableUrlFailsWithoutACode) {
  const fs::path wav = dir_.path / "session-11.wav";
  write_recording(wav, 10);
  const Outcome outcome = upload(request_for("ftp://127.0.0.1:9", wav));
  EXPECT_FALSE(outcome.ok);
  // The message holds the full target, not just the base URL. There is no tracking_id in it
  // because the request leaves that unset.
  EXPECT_EQ(outcome.text,
            "upload request: builder error for url (ftp://127.0.0.1:9/api/sessions/upload?duration=3): "
            "URL scheme is not allowed");
  EXPECT_EQ(outcome.code, "");
  EXPECT_TRUE(fs::exists(wav));
}

TEST_F(UploadTest, MissingOrSilentRecordings) {
  HttpTestServer server;
  const Outcome missing = upload(request_for(server.base_url(), dir_.path / "session-9.wav"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Recording file not found");
  EXPECT_EQ(missing.code, "");
  // A recording that is not there is reported before the first status or log event.
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(logs().empty());

  // A recording without a single frame is 44 bytes: nothing worth uploading.
  const fs::path wav = dir_.path / "session-6.wav";
  write_recording(wav, 0);
  ASSERT_EQ(fs::file_size(wav), 44u);
  const Outcome skipped = upload(request_for(server.base_url(), wav));
  // A skipped upload counts as a success with an empty id, and the files are deleted as after a
  // real one. The "uploading" status is left out.
  EXPECT_TRUE(skipped.ok) << skipped.text;
  EXPECT_EQ(skipped.text, "");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"compressing", "done"}));
  const auto lines = logs();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[upload] skipping upload — audio too small (") && l.ends_with(" bytes)");
  }));
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(dir_.path / "session-6.ogg"));
  // Counts connections rather than requests, so even a connection opened and dropped without a
  // request would fail this.
  EXPECT_EQ(server.connections(), 0u);
}

// A context goes in the body, a form beside the recording: a megabyte of it (more than
// servers take in a request head once percent-encoded) arrives whole.
TEST_F(UploadTest, TheContextTravelsInAFormBesideTheRecording) {
  HttpTestServer server;
  const fs::path wav = dir_.path / "session-7.wav";
  write_recording(wav, 10);
  // Grows to at least 977 * 1024 = 1,000,448 bytes. The repeated line holds what encoders and
  // parsers trip over: multi-byte characters, '&', '=', '%', and "--" with a line break, which
  // resembles part of a multipart boundary.
  std::string context;
  while (context.size() < 977 * 1024) context += "Résumé: 日本語 & more = yes? 100% --\r\n";
  UploadRequest request = request_for(server.base_url(), wav);
  request.context = context;
  request.tracking_id = "trk-7";
  const std::string audio = read_file(wav);
  // A file of the same name with the extension .json, here session-7.json. It has to disappear
  // together with the recording once the upload succeeds.
  const fs::path claim = fs::path(wav).replace_extension(".json");
  std::ofstream(claim) << R"({"account":"ana"})";

  ScopedEnv path("PATH", empty_path_.path.string());
  const Outcome outcome = upload(request);
  ASSERT_TRUE(outcome.ok) << outcome.text;
  ASSERT_EQ(server.requests().size(), 1u);
  const auto received = server.requests();
  const auto& sent = received[0];
  EXPECT_EQ(query_param(sent.target, "context"), "(absent)");
  EXPECT_EQ(query_param(sent.target, "tracking_id"), "trk-7");
  EXPECT_LT(sent.target.size(), 200u);
  const std::string type = sent.headers.at("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  // A boundary that occurred inside the context would make a parser end the part too early.
  EXPECT_EQ(context.find(boundary), std::string::npos);
  // The whole body is compared: the context comes first, then the recording, with CRLF line ends
  // and a closing boundary that ends in "--".
  EXPECT_EQ(sent.body, "--" + boundary + "\r\n"
                       "Content-Disposition: form-data; name=\"context\"\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n" + context + "\r\n"
                       "--" + boundary + "\r\n"
                       "Content-Disposition: form-data; name=\"recording\"; filename=\"session-7.wav\"\r\n"
                       "Content-Type: audio/wav\r\n\r\n" + audio + "\r\n"
                       "--" + boundary + "--\r\n");
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(claim)) << "an uploaded recording's claim is left";

  // Without a context the recording is the body, as before.
  write_recording(wav, 10);
  // An empty context is treated like none at all. write_recording gives the same bytes for the
  // same length, so `audio` from above still serves for the comparison.
  request.context = "";
  ASSERT_TRUE(upload(request).ok);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].headers.at("content-type"), "audio/wav");
  EXPECT_EQ(server.requests()[1].body, audio);
}

// A test certificate authority, made for this run, trusted through SSL_CERT_FILE.
struct TestPki {
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order of their declaration.
  test::TempDir dir{"parlowick-pki"};
  fs::path ca = dir.path / "ca.pem";
  fs::path other_ca = dir.path / "other-ca.pem";
  fs::path chain = dir.path / "server.pem";
  fs::path key = dir.path / "server.key";

  TestPki() {
    // Makes a self-signed certificate at `pem` with its private key beside it, at the same path
    // plus ".key". Signing the server certificate later relies on that name.
    auto make_ca = [&](const fs::path& pem, const std::string& name) {
      test::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", pem.string() + ".key", "-out", pem.string(), "-days", "2", "-subj", "/CN=" + name});
    };
    make_ca(ca, "Parlowick Test CA");
    // This authority signs nothing. It is there to be trusted in place of the real issuer, so that
    // verification fails.
    make_ca(other_ca, "Another Test CA");
    const fs::path csr = dir.path / "server.csr";
    const fs::path ext = dir.path / "server.ext";
    std::ofstream(ext) << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
    test::run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
    // The authority `ca` signs the request here. The names come from the extension file, because
    // openssl does not copy extensions from a request by default.
    test::run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca.string() + ".key",
                       "-set_serial", "1", "-days", "2", "-extfile", ext.string(), "-out", chain.string()});
  }
};

TEST_F(UploadTest, HttpsChecksTheServersCertificate) {
  TestPki pki;
  test::ExpiredCertificate expired("localhost");
  HttpTestServer server({.cert_chain = pki.chain, .private_key = pki.key});
  HttpTestServer expired_server({.cert_chain = expired.cert, .private_key = expired.key});
  struct Case {
    // A reference, so both servers have to outlive the table of cases.
    const HttpTestServer& server;
    std::string host;
    fs::path trusted;
    std::string problem;  // why the certificate is refused; empty when it is not
  };
  const Case cases[] = {
      {server, "localhost", pki.ca, ""},
      {server, "localhost", pki.other_ca, "unable to get local issuer certificate"},
      {server, "127.0.0.1", pki.ca, "IP address mismatch"},
      {expired_server, "localhost", expired.ca, "certificate has expired"},
  };
  ScopedEnv path("PATH", empty_path_.path.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " trusting " + c.trusted.string());
    // Set anew for each case within one process. The upload must therefore read its trusted
    // certificates afresh each time; a store kept from the first case would let the second one
    // through.
    ScopedEnv trust("SSL_CERT_FILE", c.trusted.string());
    const fs::path wav = dir_.path / "session-8.wav";
    write_recording(wav, 10);
    const Outcome outcome = upload(request_for(c.server.base_url(c.host), wav));
    EXPECT_EQ(outcome.ok, c.problem.empty()) << outcome.text;
    if (outcome.ok) {
      EXPECT_EQ(outcome.text, "session-1");
      EXPECT_FALSE(fs::exists(wav));
    } else {
      EXPECT_TRUE(outcome.text.starts_with("upload request: error sending request for url (" + c.server.base_url(c.host) +
                                           "/api/sessions/upload?duration=3): "))
          << outcome.text;
      EXPECT_NE(outcome.text.find("certificate verify failed"), std::string::npos) << outcome.text;
      EXPECT_TRUE(outcome.text.ends_with(": " + c.problem)) << outcome.text;
      // A refused certificate has the same code as a connection that fails; only the text tells
      // them apart.
      EXPECT_EQ(outcome.code, "upload_unreachable");
      EXPECT_TRUE(fs::exists(wav));
    }
  }
  // Only the first case gets past the handshake. In the others no request, and so no token, may
  // reach the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(expired_server.requests().size(), 0u);
}

// An hour of stereo audio that ffmpeg could not compress is about 230 MB; it is sent
// from the file piece by piece rather than held in memory. (The server here reads it
// piece by piece too and keeps only a checksum.)
TEST_F(UploadTest, OneHourWavIsStreamedNotHeld) {
  const fs::path wav = dir_.path / "session-10.wav";
  // One second is 16,000 frames of 2 channels with 2 bytes each, or 64,000 bytes. An hour makes
  // 230,400,000, which still fits in 32 bits.
  constexpr std::uint32_t data_bytes = 3600u * 64'000u;
  // Hashing zero bytes gives the starting value. Continuing from it piece by piece yields the same
  // hash as one pass over the whole file, so the server may cut the body into pieces of another
  // size.
  std::uint64_t hash = test::fnv1a64(nullptr, 0);
  {
    int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(parlowick::audio::write_wav_header(fd, data_bytes), 0);
    std::vector<char> piece(1 << 20);
    for (std::uint32_t written = 0; written < data_bytes;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece.size(), data_bytes - written));
      // The content depends on the offset, for example byte 8 is 8 * 31 >> 3 = 31. Far into the
      // file the product exceeds 32 bits and wraps, which is well defined for unsigned numbers.
      for (std::uint32_t i = 0; i < n; ++i) piece[i] = static_cast<char>((written + i) * 31 >> 3);
      ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
      written += n;
    }
    ::close(fd);
    std::ifstream in(wav, std::ios::binary);
    // The last read is short: after 219 full pieces 761,900 bytes remain. read() then reports
    // failure although it delivered data, and the gcount() test takes that piece in. The read
    // after it delivers nothing and ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
      hash = test::fnv1a64(piece.data(), static_cast<std::size_t>(in.gcount()), hash);
  }
  const std::uint64_t size = fs::file_size(wav);
  ASSERT_EQ(size, 44u + data_bytes);

  // The server runs in this same process, so a body kept by it would count towards the peak
  // measured below.
  HttpTestServer server({.keep_bodies = false});
  ScopedEnv path("PATH", empty_path_.path.string());
  const long before_kb = peak_rss_kb();
  const Outcome outcome = upload(request_for(server.base_url(), wav));
  const long after_kb = peak_rss_kb();

  ASSERT_TRUE(outcome.ok) << outcome.text;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body_size, size);
  EXPECT_EQ(server.requests()[0].body_hash, hash);
  // The limit is 64 MB, while the file is about 225,000 kB. Holding even a third of it in memory
  // would go over.
  EXPECT_LT(after_kb - before_kb, 64 * 1024) << "peak RSS grew by " << (after_kb - before_kb) << " kB";
  EXPECT_FALSE(fs::exists(wav));
}

// Through the command table: uploads run on threads of their own, so more of them than
// the async run time has threads are in flight at once while the run time stays free.
TEST_F(UploadTest, CommandUploadsLeaveTheAsyncRuntimeFree) {
  HttpTestServer server;
  // Held before the first upload starts, so that no upload can finish early and all six are open
  // at the same time.
  server.hold_responses();
  ScopedEnv path("PATH", empty_path_.path.string());
  constexpr int uploads = 6;
  // The responders write to `replies` from other threads and hold references to both variables, so
  // the test waits for the six replies before it leaves this scope.
  std::mutex mutex;
  std::vector<parlowick::shell::Responder::Reply> replies;
  for (int i = 0; i < uploads; ++i) {
    const fs::path wav = dir_.path / ("session-" + std::to_string(20 + i) + ".wav");
    write_recording(wav, 10);
    Json args = {{"wavPath", wav.string()}, {"apiUrl", server.base_url()}, {"token", TOKEN}, {"duration", 12},
                 {"context", nullptr}, {"trackingId", "t" + std::to_string(i)}};
    // dispatch_command has to return before the upload is done. If it waited for the reply, the
    // loop would stop at the first upload, whose response is held back.
    ASSERT_TRUE(parlowick::dispatch_command("upload_session", args, parlowick::shell::Responder([&](auto reply) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(reply));
    })));
  }
  // EXPECT rather than ASSERT: even when too few requests arrive, the test goes on to release the
  // responses and collect the replies.
  EXPECT_TRUE(test::wait_until([&] { return server.requests().size() == uploads; }, 30s))
      << server.requests().size() << " of " << uploads << " requests arrived while responses were held";
  std::atomic<bool> ran = false;
  // With the six uploads still waiting for their answers, a new task must get its turn within 5
  // seconds. That fails if waiting uploads occupy the run time's threads.
  parlowick::shell::spawn_task([&] { ran = true; });
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }, 5s)) << "the async run time is blocked";

  server.release_responses();
  ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(mutex); return replies.size() == uploads; }, 30s));
  // Read without the lock, because the six replies are in and no responder is left to write.
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, "session-1");
  }
  // The access token must not show up in any log line.
  for (const auto& line : logs()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

TEST_F(UploadTest, CommandArgumentsAreCheckedFirst) {
  const fs::path wav = dir_.path / "session-30.wav";
  write_recording(wav, 10);
  const Json base = {{"wavPath", wav.string()}, {"apiUrl", "http://127.0.0.1:9"}, {"token", TOKEN}};
  struct Case {
    Json duration;
    std::string error_prefix;
  };
  // A fraction and a number written as a string are both refused, not rounded or converted. The
  // null entry stands for leaving the key out, which gives a different message.
  const Case cases[] = {
      {12.5, "invalid args `duration` for command `upload_session`:"},
      {"12", "invalid args `duration` for command `upload_session`:"},
      {nullptr, "command upload_session missing required key duration"},
  };
  for (const auto& c : cases) {
    Json args = base;
    if (!c.duration.is_null()) args["duration"] = c.duration;
    // The reply may come on another thread, so get() blocks until it is there. A promise takes one
    // value, so each case has its own.
    std::promise<parlowick::shell::Responder::Reply> reply;
    parlowick::dispatch_command("upload_session", args,
                                parlowick::shell::Responder([&](auto r) { reply.set_value(std::move(r)); }));
    const auto got = reply.get_future().get();
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.error.starts_with(c.error_prefix)) << got.error;
  }
  // Refused arguments must not start an upload: no status is sent and the recording stays where it
  // is.
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(fs::exists(wav));
}

// A silent WAV of `bytes` in all, written sparsely: a large body in no time.
void write_silent_wav(const fs::path& path, std::uint32_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The header takes 44 bytes of the total, so 64 KB in all means 65,492 bytes of data. `bytes`
  // must be at least 44, or the unsigned subtraction wraps around.
  ASSERT_EQ(parlowick::audio::write_wav_header(fd, bytes - 44), 0);
  // Extends the file without writing. The gap reads as zeros, which is silence in 16-bit PCM.
  ASSERT_EQ(::ftruncate(fd, bytes), 0);
  ::close(fd);
}

// Larger than what the socket buffers take in without the server reading.
constexpr std::uint32_t LARGE_BODY = 8u << 20;
// The expected text "no data moved for 1 second" follows from this value, and so does the minimum
// duration in the slow upload test. Change them together.
constexpr std::chrono::milliseconds SHORT_STALL_LIMIT = 1s;

// A server may refuse an upload as soon as it has the request's head and close without
// reading the body: its answer, not the reset that follows, is the result.
TEST_F(UploadTest, AnswersBeforeTheBodyIsReadAreTheResult) {
  struct Case {
    CannedResponse response;
    bool tls;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {{401, "application/json", R"({"error":"token expired"})"}, false,
       R"(upload failed 401 Unauthorized: {"error":"token expired"})",
       "[upload] server answered 401 Unauthorized before the whole recording was sent"},
      {{413, "text/plain", "The recording is too large"}, false,
       "upload failed 413 Payload Too Large: The recording is too large",
       "[upload] server answered 413 Payload Too Large before the whole recording was sent"},
      {{400, "text/plain", "duration is missing"}, false, "upload failed 400 Bad Request: duration is missing",
       "[upload] server answered 400 Bad Request before the whole recording was sent"},
      {{413, "text/plain", "The recording is too large"}, true,
       "upload failed 413 Payload Too Large: The recording is too large",
       "[upload] server answered 413 Payload Too Large before the whole recording was sent"},
  };
  TestPki pki;
  ScopedEnv trust("SSL_CERT_FILE", pki.ca.string());
  ScopedEnv path("PATH", empty_path_.path.string());
  const fs::path wav = dir_.path / "session-40.wav";
  // Written once for the four cases. Each one is a failure that must keep the file, as the last
  // check in the loop confirms, so the next case can use it again.
  write_silent_wav(wav, LARGE_BODY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + (c.tls ? " over TLS" : ""));
    HttpTestServer::Options options{.body = HttpTestServer::Body::answer_at_once};
    if (c.tls) {
      options.cert_chain = pki.chain;
      options.private_key = pki.key;
    }
    // A new server for each case, so the count of one request below also shows that the upload did
    // not send the request a second time.
    HttpTestServer server(options);
    server.respond_with(c.response);
    clear_events();

    // Over TLS the name has to be localhost, the only one in the test certificate.
    const Outcome outcome = upload(request_for(server.base_url(c.tls ? "localhost" : "127.0.0.1"), wav));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, c.error);
    EXPECT_EQ(outcome.code, "upload_rejected");
    const auto lines = logs();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(fs::exists(wav));
  }
}

// The local service refuses an upload with a bad token once it has the head, reads on
// for a while (not the whole body) and closes: its 401 arrives whole.
TEST_F(UploadTest, LocalServiceRefusalArrivesWhole) {
  test::LocalService service;
  ScopedEnv path("PATH", empty_path_.path.string());
  const fs::path wav = dir_.path / "session-41.wav";
  // 32 MB, well beyond the part of the body that the service still reads before it closes.
  write_silent_wav(wav, 4 * LARGE_BODY);
  const Outcome outcome = upload(request_for(service.base, wav));
  EXPECT_FALSE(outcome.ok);
  // Only the start is fixed here; the wording of the error belongs to the service.
  EXPECT_TRUE(outcome.text.starts_with(R"(upload failed 401 Unauthorized: {"error":")")) << outcome.text;
  EXPECT_EQ(outcome.code, "upload_rejected");
  EXPECT_TRUE(fs::exists(wav));
}

// Silence at any point of the exchange ends the upload after the stall limit, with the
// files kept for "Retry".
TEST_F(UploadTest, StalledUploadsFailAfterTheLimit) {
  TestPki pki;
  ScopedEnv trust("SSL_CERT_FILE", pki.ca.string());
  HttpTestServer answers_never;
  answers_never.hold_responses();
  HttpTestServer reads_never({.body = HttpTestServer::Body::ignore});
  HttpTestServer reads_never_tls(
      {.cert_chain = pki.chain, .private_key = pki.key, .body = HttpTestServer::Body::ignore});
  // The kernel completes its connections; nobody ever reads from them.
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free one. Since accept() is never called, the client connects
  // and sends its TLS greeting, but no byte comes back.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    std::string name;
    std::string base_url;
    std::uint32_t size;
  };
  // The size decides where an exchange gets stuck. 64 KB is read in full, so the wait is for the
  // answer; LARGE_BODY does not fit in the socket buffers, so sending itself comes to a halt. In
  // the last case nothing of the request goes out at all.
  const Case cases[] = {
      {"the body is read, no answer comes", answers_never.base_url(), 64 * 1024},
      {"the body is not read", reads_never.base_url(), LARGE_BODY},
      {"the body is not read, over TLS", reads_never_tls.base_url("localhost"), LARGE_BODY},
      {"the TLS handshake is not answered", "https://localhost:" + std::to_string(silent.local_endpoint().port()),
       64 * 1024},
  };
  ScopedEnv path("PATH", empty_path_.path.string());
  const fs::path wav = dir_.path / "session-42.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case because the sizes differ; opening the file truncates what the
    // case before left.
    write_silent_wav(wav, c.size);
    clear_events();
    UploadRequest request = request_for(c.base_url, wav);
    request.stall_limit = SHORT_STALL_LIMIT;

    const Outcome outcome = upload(request);
    EXPECT_FALSE(outcome.ok);
    // The four cases must give the same text. Where the exchange went silent does not show in the
    // message.
    EXPECT_EQ(outcome.text, "upload request: error sending request for url (" + c.base_url +
                                "/api/sessions/upload?duration=3): no data moved for 1 second");
    EXPECT_EQ(outcome.code, "upload_unreachable");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"compressing", "uploading"}));
    EXPECT_TRUE(fs::exists(wav));
  }
  // The first server had the whole body; the others had the head.
  ASSERT_EQ(answers_never.requests().size(), 1u);
  EXPECT_EQ(answers_never.requests()[0].body_size, 64u * 1024);
  EXPECT_EQ(reads_never.requests().size(), 1u);
  EXPECT_EQ(reads_never_tls.requests().size(), 1u);
}

// A server that keeps the exchange going a byte at a time never stalls it: the upload's
// deadline, scaled to the file's size, ends it with one error, the files kept for "Retry".
TEST_F(UploadTest, AnAnswerThatTricklesInEndsAtTheDeadline) {
  // The future of std::async waits in its destructor until the upload has ended. Locals are
  // destroyed in reverse order, so the server declared below goes first and its end cuts the
  // connection that the upload is waiting on.
  std::future<Outcome> running;  // outlives the server, whose end stops the trickle
  HttpTestServer server({.answer_byte_pause = 300ms});
  // More than 4096 bytes at 300 ms each take over 20 minutes, so the answer cannot be complete
  // before the deadline or before the 60 seconds allowed below.
  server.respond_with({.body = R"({"id":"session-1","padding":")" + std::string(4096, 'x') + R"("})"});
  ScopedEnv path("PATH", empty_path_.path.string());
  const fs::path wav = dir_.path / "session-44.wav";
  write_silent_wav(wav, 8 * 1024);
  UploadRequest request = request_for(server.base_url(), wav);
  // This is the base and not the whole deadline: with 1 s here and a file of 8 KB the message
  // expected below says 2 seconds.
  request.deadline_base = 1s;

  // On a thread of its own, so that the test can stop waiting after 60 seconds if the deadline
  // does not take effect.
  running = std::async(std::launch::async, [&] { return upload(request); });
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the upload is still going";
  const Outcome outcome = running.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "upload request: error sending request for url (" + server.base_url() +
                              "/api/sessions/upload?duration=3): not finished within 2 seconds");
  EXPECT_EQ(outcome.code, "upload_unreachable");
  EXPECT_TRUE(fs::exists(wav));
}

// The limit is on silence, not on the upload's length: a server that reads slowly but
// steadily for longer than the limit gets the whole recording.
TEST_F(UploadTest, SlowButSteadyUploadOutlastsTheLimit) {
  constexpr std::uint32_t size = 2u << 20;
  constexpr auto pause = 100ms;  // 32 pieces of 64 KB: 3.2 s of pauses
  // Each pause is a tenth of the stall limit, so data keeps moving often enough, although the
  // pauses together last more than three times the limit.
  HttpTestServer server({.keep_bodies = false, .read_pause = pause});
  ScopedEnv path("PATH", empty_path_.path.string());
  const fs::path wav = dir_.path / "session-43.wav";
  write_silent_wav(wav, size);
  UploadRequest request = request_for(server.base_url(), wav);
  request.stall_limit = SHORT_STALL_LIMIT;

  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = upload(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome.ok) << outcome.text;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body_size, size);
  // Makes sure that the upload really ran past the limit. Without this check, a server that read
  // faster than intended would let the test pass without showing anything.
  EXPECT_GT(took, 2 * SHORT_STALL_LIMIT);
  EXPECT_FALSE(fs::exists(wav));
}

}  // namespace
