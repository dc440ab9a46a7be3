#include "commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/base64.h"

using parlowick::Json;
using parlowick::shell::Responder;

namespace {

// Runs a sync command and returns its reply.
Responder::Reply call(std::string_view name, Json args) {
  Responder::Reply got{false, nullptr, "(no reply)"};
  bool known = parlowick::dispatch_command(name, std::move(args), Responder([&](Responder::Reply r) { got = r; }));
  if (!known) got.error = "(unknown)";
  return got;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "parlowick-test-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff\xbf", "+/+/"}, {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parlowick::shell::base64_encode(in), out) << in;
}

TEST(Commands, NamesMatchExactly) {
  for (const char* name : {"Read_File_Bytes", "read_file_bytes ", " read_file_bytes", "read-file-bytes", "", "close"})
    EXPECT_EQ(call(name, Json::object()).error, "(unknown)") << '"' << name << '"';
}

TEST(Commands, ReadFileBytes) {
  TempDir dir;
  std::ofstream(dir.path / "abc") << "abc";
  std::ofstream(dir.path / "empty");

  auto abc = call("read_file_bytes", {{"path", (dir.path / "abc").string()}});
  EXPECT_TRUE(abc.ok);
  EXPECT_EQ(abc.value, "YWJj");

  auto empty = call("read_file_bytes", {{"path", (dir.path / "empty").string()}});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, "");

  const std::string missing = (dir.path / "x.pdf").string();
  auto gone = call("read_file_bytes", {{"path", missing}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "read " + missing + ": No such file or directory (os error 2)");

  auto no_path = call("read_file_bytes", Json::object());
  EXPECT_EQ(no_path.error, "command read_file_bytes missing required key path");
}

TEST(Commands, AsyncCommandsRunOnThePoolAndReplyOnce) {
  static std::thread::id ran_on;
  const parlowick::Command table[] = {
      {.name = "slow_echo",
       .async = [](const parlowick::shell::Args& args, const Responder& r) {
         ran_on = std::this_thread::get_id();
         r.ok(args.required<std::string>("text"));
         r.error("a second reply is ignored");
       }},
      {.name = "failing", .async = [](const parlowick::shell::Args&, const Responder&) {
         throw std::runtime_error("Already capturing");
       }},
      {.name = "silent", .async = [](const parlowick::shell::Args&, const Responder&) {}},
  };
  auto run = [&](std::string_view name, Json args) {
    // Replies arrive on the pool's thread.
    struct Replies {
      std::mutex mutex;
      std::vector<Responder::Reply> list;
    };
    auto replies = std::make_shared<Replies>();
    auto received = [&] {
      std::lock_guard lock(replies->mutex);
      return replies->list;
    };
    {
      Responder responder([replies](Responder::Reply r) {
        std::lock_guard lock(replies->mutex);
        replies->list.push_back(std::move(r));
      });
      EXPECT_TRUE(parlowick::dispatch_command(table, name, std::move(args), responder));
    }
    // The task holds the last copy of the responder; wait until it is gone.
    for (int i = 0; i < 500 && received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return received();
  };

  auto echo = run("slow_echo", {{"text", "hi"}});
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_TRUE(echo[0].ok);
  EXPECT_EQ(echo[0].value, "hi");
  EXPECT_NE(ran_on, std::this_thread::get_id());

  auto bad_args = run("slow_echo", Json::object());
  ASSERT_EQ(bad_args.size(), 1u);
  EXPECT_EQ(bad_args[0].error, "command slow_echo missing required key text");

  auto failed = run("failing", Json::object());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "Already capturing");

  // A task that forgets to answer still settles the page's call.
  auto silent = run("silent", Json::object());
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_FALSE(silent[0].ok);
}

TEST(Commands, EveryCommandIsSyncOrAsync) {
  for (const auto& cmd : parlowick::command_table()) EXPECT_NE(cmd.sync == nullptr, cmd.async == nullptr) << cmd.name;
}
