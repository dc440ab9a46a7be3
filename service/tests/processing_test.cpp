// The processing of uploads on its thread, with real ffmpeg: a job that fails does not stop the
// ones after it, and a stop ends a running ffmpeg however stuck it is.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "analysis.h"
#include "processing.h"
#include "store.h"
#include "support/process.h"

namespace parlowick::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pids of this process's children named `name`.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid));
  }
  return out;
}

// Whether the process handles SIGTERM itself (rather than dying of it).
bool catches_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

struct ProcessingTest : ::testing::Test {
  test::TempDir dir{"parlowick-processing"};
  fs::path database = dir.path / "test.db";
  fs::path recordings = dir.path / "recordings";
  std::unique_ptr<Db> db = open_store(database);
  User alice = create_user(*db, "alice@example.com", "x", "{}", "");
  int uploads = 0;

  ProcessingTest() { fs::create_directory(recordings); }

  // An upload stored as it arrived; `make` writes its recording.
  std::string upload(const std::function<void(const fs::path&)>& make) {
    const std::string name = "rec-" + std::to_string(++uploads) + ".wav";
    make(recordings / name);
    return store_upload(*db, Upload{alice.id, 1, "", std::nullopt, name, name, "audio/wav", 1000});
  }
  // A second of ffmpeg's sine.
  std::string upload_tone() {
    return upload([](const fs::path& file) {
      test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", file.string()});
    });
  }
  SessionRecord session(const std::string& id) { return *find_session(*db, alice.id, id); }
};

TEST_F(ProcessingTest, AJobThatFailsIsMarkedFailedAndTheOnesAfterItAreProcessed) {
  const std::string failing = upload_tone();
  const std::string next = upload_tone();
  // The first one's outcome cannot be written, as on a full disk.
  db->exec_script(
      "CREATE TABLE doomed (id TEXT PRIMARY KEY);"
      "CREATE TRIGGER disk_full BEFORE UPDATE OF status ON sessions "
      "WHEN NEW.status = 'completed' AND NEW.id IN (SELECT id FROM doomed) "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  db->execute("INSERT INTO doomed (id) VALUES (?)", {failing});

  Processing processing(database, recordings, Analysis{});
  processing.start();  // both were left "transcribing"
  EXPECT_TRUE(test::wait_until([&] { return session(next).status != "transcribing"; }, 30s));
  EXPECT_EQ(session(next).status, "completed");
  EXPECT_EQ(session(failing).status, "error");
  EXPECT_EQ(session(failing).error_message, "The session could not be processed");

  // And a later upload too.
  const std::string later = upload_tone();
  processing.enqueue(later);
  EXPECT_TRUE(test::wait_until([&] { return session(later).status != "transcribing"; }, 30s));
  EXPECT_EQ(session(later).status, "completed");
}

TEST_F(ProcessingTest, AStopEndsAnFfmpegThatASigtermDoesNotEnd) {
  // A recording that never comes: ffmpeg waits to open it, and a SIGTERM does not end that.
  const fs::path fifo = recordings / "rec-1.wav";
  const std::string id = upload([](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); });
  Processing processing(database, recordings, Analysis{});
  processing.start();
  ASSERT_TRUE(test::wait_until(
      [] {
        auto ffmpeg = children_named("ffmpeg");
        return ffmpeg.size() == 1 && catches_sigterm(ffmpeg[0]);
      },
      30s));

  auto stopped = std::async(std::launch::async, [&] { return processing.stop(); });
  const bool ended = stopped.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waits for ffmpeg";
  if (!ended) std::ofstream{fifo};  // lets ffmpeg go, so that the test can end
  EXPECT_TRUE(stopped.get()) << "the processing thread was left running";
  EXPECT_TRUE(children_named("ffmpeg").empty());
  // An interrupted check proves nothing: the session is processed on the next start.
  EXPECT_EQ(session(id).status, "transcribing");
}

}  // namespace
}  // namespace parlowick::service
