/*
 * Exercises line formatting, day-file naming, retention and the logging call itself. The
 * formatting and retention tests call their functions directly with a fixed instant or a given
 * directory. Tests that depend on the first use of the log go through in_fresh_process, which
 * forks a child, points it at a temporary data directory and passes any failure back as text over
 * a pipe. The last test runs a separate executable instead, because it needs a real process exit,
 * and then reads the file that was left behind. Time zone changes are process-wide, so children
 * and the spawned program inherit them.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/events.h"

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

// Owns a uniquely named directory for one test and removes it with its contents on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "parlowick-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // literal.
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    // The error-code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates a one-byte file and then sets its times; writing has to come first, since it would reset
// the modification time.
void touch(const fs::path& file, Clock::time_point modified) {
  std::ofstream(file) << "x";
  auto since = modified.time_since_epoch();
  // Rounding down, not towards zero, keeps the remainder between 0 and 999999999 ns, as timespec
  // requires. An instant 1 ms before a whole second thus becomes the previous second plus
  // 999000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2] = {{secs.count(), std::chrono::nanoseconds(since - secs).count()},
                       {secs.count(), std::chrono::nanoseconds(since - secs).count()}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A set makes comparisons independent of the order in which the directory is listed, and gives
// callers the names sorted.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log directory is resolved once per process, so scenarios that start from
// "first use" run in a child process with their own data directory. The child
// reports a failure as text.
std::string in_fresh_process(const fs::path& data_home, const std::function<std::string()>& scenario) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  // The child gets a copy of this process's memory, so a log directory already resolved here would
  // be inherited and the scenario would no longer see a first use.
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // Set before the scenario runs, because the directory is looked up on first use and then kept.
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::string failure;
    try {
      failure = scenario();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    (void)!write(pipefd[1], failure.data(), failure.size());
    // Leaves without static destructors, exit handlers or a flush of stdio buffers copied from the
    // parent, and never returns into the test runner.
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop below would never see end of
  // file.
  close(pipefd[1]);
  std::string failure;
  char buf[512];
  // Reading to the end before waitpid matters: a child blocked on a full pipe could not exit while
  // the parent waited for it.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash may leave the text empty, which callers take as success, so the exit status is checked
  // as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not exit cleanly";
  return failure;
}

class LogFormat : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the zone that another test sets does not carry over.
  // tzset makes the C library pick up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2026-03-09 14:03:27.512 UTC
  const Clock::time_point instant = Clock::time_point(1773065007s + 512ms);
};

}  // namespace

TEST_F(LogFormat, LinesAndDayFile) {
  EXPECT_EQ(parlowick::file_line(instant, "[relay] connected"), "[2026-03-09 14:03:27.512] [relay] connected\n");
  EXPECT_EQ(parlowick::short_line(instant, "[relay] connected"), "[14:03:27.512] [relay] connected");
  EXPECT_EQ(parlowick::day_file_name(instant), "parlowick-2026-03-09.log");
  // Milliseconds are zero-padded and never rounded up into the next second.
  EXPECT_EQ(parlowick::short_line(Clock::time_point(1773065007s + 7ms), "m"), "[14:03:27.007] m");
  // 999999 µs is cut to 999 ms.
  EXPECT_EQ(parlowick::short_line(Clock::time_point(1773065007s + 999999us), "m"), "[14:03:27.999] m");
}

// At UTC+14 the instant of 14:03 falls at 04:03 on the next day, so both the file name and the
// printed time must follow the local zone.
TEST_F(LogFormat, LocalTimeZoneDecidesTheDay) {
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  tzset();
  EXPECT_EQ(parlowick::day_file_name(instant), "parlowick-2026-03-10.log");
  EXPECT_EQ(parlowick::short_line(instant, "m"), "[04:03:27.512] m");
}

TEST(LogRetention, KeepsAWeekByModificationTime) {
  TempDir dir;
  const auto now = Clock::now();
  // Removed although it was modified just now: the undated name goes whatever its age.
  touch(dir.path / "parlowick.log", now);
  touch(dir.path / "parlowick-2020-01-01.log", now - 8 * 24h);
  // Removed as well, so the middle of the name need not be a date for the age rule to apply.
  touch(dir.path / "parlowick-notes.log", now - 8 * 24h);
  touch(dir.path / "parlowick-2020-01-02.log", now - 6 * 24h);
  // 604800 s is 7 × 24 h. This file and the next but one line apart by 1 ms pin the boundary: a
  // file goes only when it is older than the week.
  touch(dir.path / "parlowick-2020-01-03.log", now - 604800s);  // exactly at the cut-off: kept
  touch(dir.path / "parlowick-2020-01-04.log", now - 604800s - 1ms);
  touch(dir.path / "other.log", now - 365 * 24h);
  touch(dir.path / "parlowick-2020-01-05.txt", now - 365 * 24h);
  fs::create_symlink(dir.path / "other.log", dir.path / "parlowick-link.log");  // the link's own age counts

  parlowick::cleanup_old_logs(dir.path, now);

  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"parlowick-2020-01-02.log", "parlowick-2020-01-03.log",
                                                       "other.log", "parlowick-2020-01-05.txt",
                                                       "parlowick-link.log"}));
}

TEST(EmitLog, FirstLineCreatesDirectoryAndDayFile) {
  TempDir home;
  std::string failure = in_fresh_process(home.path, [&]() -> std::string {
    std::vector<std::pair<std::string, std::string>> events;
    parlowick::shell::set_event_sink([&](const std::string& n, const std::string& p) { events.emplace_back(n, p); });

    parlowick::emit_log("[coach] first");
    const fs::path logs = home.path / "com.hollet.parlowick" / "logs";
    auto names = names_in(logs);
    if (names.size() != 1 || names.count(parlowick::day_file_name(Clock::now())) != 1) return "unexpected files";
    // Character 12 is where the time starts, after the bracket, ten characters of date and a
    // space. Taking size minus 13 characters from there also drops the final newline.
    const std::string content = read_text(logs / *names.begin());
    if (!std::regex_match(content, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[coach\] first\n)")))
      return "file holds: " + content;
    if (events.size() != 1 || events[0].first != "debug-log") return "no debug-log event";
    // The event carries the short line: the file line's time of day, without the date.
    if (events[0].second != parlowick::Json("[" + content.substr(12, content.size() - 13)).dump())
      return "event payload " + events[0].second;
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(EmitLog, RetentionRunsOnFirstUseAndLinesKeepCallOrder) {
  TempDir home;
  const fs::path logs = home.path / "com.hollet.parlowick" / "logs";
  fs::create_directories(logs);
  touch(logs / "parlowick.log", Clock::now());
  touch(logs / "parlowick-2020-01-01.log", Clock::now() - 8 * 24h);

  std::string failure = in_fresh_process(home.path, [&]() -> std::string {
    for (int i = 0; i < 50; ++i) parlowick::emit_log("line " + std::to_string(i));
    return "";
  });
  ASSERT_EQ(failure, "");
  auto names = names_in(logs);
  EXPECT_EQ(names.count("parlowick.log"), 0u);
  EXPECT_EQ(names.count("parlowick-2020-01-01.log"), 0u);
  std::string all;
  // Names come sorted and day files sort by date, so the joined text stays in call order even if
  // midnight passes during the run.
  for (const auto& n : names) all += read_text(logs / n);
  std::istringstream lines(all);
  std::string line;
  int expected = 0;
  while (std::getline(lines, line)) EXPECT_TRUE(line.ends_with("] line " + std::to_string(expected++))) << line;
  EXPECT_EQ(expected, 50);
}

TEST(EmitLog, ConcurrentFirstCallersShareOneInitialisation) {
  TempDir home;
  std::string failure = in_fresh_process(home.path, [&]() -> std::string {
    std::vector<fs::path> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that is not resized, so the results need
    // no lock.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = parlowick::log_dir(); });
    for (auto& t : threads) t.join();
    for (const auto& p : seen)
      if (p != home.path / "com.hollet.parlowick" / "logs") return "got " + p.string();
    if (!fs::is_directory(seen[0])) return "directory missing";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(EmitLog, UnusableDirectoryStillReportsTheLine) {
  TempDir home;
  // A file where the app's data folder should be: no log directory can exist (even for root).
  std::ofstream(home.path / "com.hollet.parlowick") << "not a folder";
  std::string failure = in_fresh_process(home.path, [&]() -> std::string {
    int events = 0;
    parlowick::shell::set_event_sink([&](const std::string&, const std::string&) { ++events; });
    parlowick::emit_log("[upload] lost");
    return events == 1 ? "" : "no event";
  });
  EXPECT_EQ(failure, "");
  // The obstructing file must survive; logging may not replace it to make room.
  EXPECT_TRUE(fs::is_regular_file(home.path / "com.hollet.parlowick"));
}

// A thread that the quit stopped waiting for (an upload still sending) logs, emits and
// replies while the process exits: its line lands in the day file, and nothing it uses
// has been destroyed under it (the sanitized build reports any use after destruction).
TEST(EmitLog, AThreadThatOutlivesTheQuitStillLogs) {
  TempDir home;
  // This directory does not exist yet, so the program has to create the whole path.
  const fs::path data = home.path / "a-data-directory-with-a-long-name";
  const std::string command = "XDG_DATA_HOME='" + data.string() + "' '" EXIT_LOGGER_BINARY "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The shell started by system can report a program killed by a signal as a non-zero exit code,
  // so a normal exit alone proves little.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const fs::path logs = data / "com.hollet.parlowick" / "logs";
  const fs::path day = logs / parlowick::day_file_name(Clock::now());
  std::ifstream in(day);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[upload] uploading to server..."), std::string::npos) << day;
  EXPECT_NE(text.find("[upload] done (4.0 KB, session during-exit)"), std::string::npos)
      << "the line logged while the process exited is lost:\n" << text;
}
