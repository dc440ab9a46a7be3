/*
 * Drives the command dispatcher by name with JSON arguments and checks the replies. Two helpers
 * turn the reply callback into a return value, one for commands that answer before dispatch
 * returns and one that waits for an answer from another thread. File reading is tried on real
 * files in a temporary directory, and the rules for replies from the pool on a small table defined
 * in the test. The program's own table is then compared with the catalogue of names. Base64 is
 * checked on its own because read_file_bytes replies in that encoding.
 */
#include "commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "bridge_catalogue.h"
#include "common/base64.h"

using parlowick::Json;
using parlowick::shell::Responder;

namespace {

// Runs a sync command and returns its reply.
Responder::Reply call(std::string_view name, Json args) {
  // The callback writes to this local by reference, so the helper suits only commands that reply
  // before dispatch_command returns. The starting text shows through if no reply came.
  Responder::Reply got{false, nullptr, "(no reply)"};
  bool known = parlowick::dispatch_command(name, std::move(args), Responder([&](Responder::Reply r) { got = r; }));
  if (!known) got.error = "(unknown)";
  return got;
}

// Runs an async command and waits for its reply.
Responder::Reply call_async(std::string_view name, Json args) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable replied;
    std::optional<Responder::Reply> reply;
  };
  // The callback shares ownership, so a reply that comes after the timeout below still finds the
  // mutex and the slot alive.
  auto wait = std::make_shared<Wait>();
  parlowick::dispatch_command(name, std::move(args), Responder([wait](Responder::Reply r) {
                                {
                                  // The lock is released before the notification, so the woken
                                  // thread does not run straight into a held mutex.
                                  std::lock_guard lock(wait->mutex);
                                  wait->reply = std::move(r);
                                }
                                wait->replied.notify_all();
                              }));
  std::unique_lock lock(wait->mutex);
  // The predicate looks at the stored reply, so one that arrived before the wait began is not
  // missed and a spurious wake-up does not end the wait.
  if (!wait->replied.wait_for(lock, std::chrono::seconds(30), [&] { return wait->reply.has_value(); }))
    return {false, nullptr, "(no reply)"};
  return *wait->reply;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "parlowick-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why it gets the string's own writable buffer.
    path = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

// Inputs of one, two and three bytes cover both paddings and none. The bytes fb ff bf split into
// the 6-bit values 62, 63, 62, 63, the two where the standard alphabet differs from the URL one.
TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff\xbf", "+/+/"}, {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parlowick::base64_encode(in), out) << in;
}

// Names are neither trimmed nor case-folded. The synchronous helper is enough, since
// dispatch_command itself returns false for an unknown name.
TEST(Commands, NamesMatchExactly) {
  for (const char* name : {"Read_File_Bytes", "read_file_bytes ", " read_file_bytes", "read-file-bytes", "", "close"})
    EXPECT_EQ(call(name, Json::object()).error, "(unknown)") << '"' << name << '"';
}

TEST(Commands, ReadFileBytesReadsARegularFileWithinTheLimit) {
  constexpr std::int64_t LIMIT = 5 * 1024 * 1024;
  TempDir dir;
  std::ofstream(dir.path / "abc") << "abc";
  std::ofstream(dir.path / "empty");
  // Sparse: the size is what counts, not the disk it takes.
  std::ofstream(dir.path / "limit.txt");
  std::filesystem::resize_file(dir.path / "limit.txt", LIMIT);
  std::filesystem::create_symlink(dir.path / "abc", dir.path / "link");

  // A link to a regular file is followed, and an empty file succeeds with an empty string.
  const std::pair<const char*, std::string> cases[] = {{"abc", "YWJj"}, {"empty", ""}, {"link", "YWJj"}};
  for (const auto& [name, base64] : cases) {
    auto reply = call_async("read_file_bytes", {{"path", (dir.path / name).string()}, {"maxBytes", LIMIT}});
    EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
    EXPECT_EQ(reply.value, base64) << name;
  }
  auto at_limit = call_async("read_file_bytes", {{"path", (dir.path / "limit.txt").string()}, {"maxBytes", LIMIT}});
  ASSERT_TRUE(at_limit.ok) << at_limit.error;
  // Base64 gives 4 characters for every 3 bytes begun: (5242880 + 2) / 3 = 1747627 groups, so
  // 6990508 characters. The limit itself is still allowed.
  EXPECT_EQ(at_limit.value.get<std::string>().size(), (LIMIT + 2) / 3 * 4);
  EXPECT_TRUE(parlowick::file_reads_ended(std::chrono::seconds(30)));
}

TEST(Commands, ReadFileBytesRefusesBeforeReading) {
  constexpr std::int64_t LIMIT = 5 * 1024 * 1024;
  TempDir dir;
  const auto path = [&](const char* name) { return (dir.path / name).string(); };
  std::ofstream(dir.path / "big.pdf");
  // One byte over the limit is refused, although the size rounds to 5.0 MB in the message. A MB
  // here is 1048576 bytes, so 6000000 bytes read as 5.7.
  std::filesystem::resize_file(dir.path / "big.pdf", LIMIT + 1);
  std::ofstream(dir.path / "six.txt");
  std::filesystem::resize_file(dir.path / "six.txt", 6'000'000);
  std::filesystem::create_directory(dir.path / "folder.txt");
  // Nobody ever opens its writing end: a plain open for reading would wait for ever.
  ASSERT_EQ(::mkfifo(path("pipe.txt").c_str(), 0600), 0);

  // The device has no end and the pipe no writer, so both must be turned away by their file type
  // before a read begins.
  const std::pair<std::string, std::string> cases[] = {
      {path("big.pdf"), "File too large (5.0 MB, max 5 MB)"},
      {path("six.txt"), "File too large (5.7 MB, max 5 MB)"},
      {path("folder.txt"), "read " + path("folder.txt") + ": not a regular file"},
      {path("pipe.txt"), "read " + path("pipe.txt") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {path("x.pdf"), "read " + path("x.pdf") + ": No such file or directory (os error 2)"},
  };
  for (const auto& [file, error] : cases) {
    auto reply = call_async("read_file_bytes", {{"path", file}, {"maxBytes", LIMIT}});
    EXPECT_FALSE(reply.ok) << file;
    EXPECT_EQ(reply.error, error) << file;
  }

  // A missing key is reported before the file is looked at: the second call names a file that is
  // too large and still gets the message about maxBytes.
  EXPECT_EQ(call_async("read_file_bytes", {{"maxBytes", LIMIT}}).error, "command read_file_bytes missing required key path");
  EXPECT_EQ(call_async("read_file_bytes", {{"path", path("big.pdf")}}).error,
            "command read_file_bytes missing required key maxBytes");
  EXPECT_TRUE(parlowick::file_reads_ended(std::chrono::seconds(30)));
}

TEST(Commands, AsyncCommandsRunOnThePoolAndReplyOnce) {
  // Static because the command lambdas capture nothing. The test reads it after taking the reply
  // under the mutex, so the pool thread's write is already visible.
  static std::thread::id ran_on;
  const parlowick::Command table[] = {
      {.name = "slow_echo",
       .async = [](const parlowick::shell::Args& args, const Responder& r) {
         ran_on = std::this_thread::get_id();
         // A missing key makes required() throw, and the dispatcher turns that into the error
         // reply checked under bad_args.
         r.ok(args.required<std::string>("text"));
         r.error("a second reply is ignored");
       }},
      {.name = "failing", .async = [](const parlowick::shell::Args&, const Responder&) {
         throw std::runtime_error("Already capturing");
       }},
      {.name = "refused", .async = [](const parlowick::shell::Args&, const Responder&) {
         throw parlowick::shell::CommandError("upload failed 503 Service Unavailable: ",
                                              parlowick::catalogue::error::upload_rejected);
       }},
      {.name = "silent", .async = [](const parlowick::shell::Args&, const Responder&) {}},
  };
  auto run = [&](std::string_view name, Json args) {
    // Replies arrive on the pool's thread.
    struct Replies {
      std::mutex mutex;
      // A list and not a single slot, so that a second reply would be counted.
      std::vector<Responder::Reply> list;
    };
    auto replies = std::make_shared<Replies>();
    auto received = [&] {
      std::lock_guard lock(replies->mutex);
      return replies->list;
    };
    {
      // The inner scope drops this copy of the responder before the wait. A command that never
      // answers is settled once the last copy is gone, and a copy held here would delay that.
      Responder responder([replies](Responder::Reply r) {
        std::lock_guard lock(replies->mutex);
        replies->list.push_back(std::move(r));
      });
      EXPECT_TRUE(parlowick::dispatch_command(table, name, std::move(args), responder));
    }
    // The task holds the last copy of the responder; wait until it is gone.
    for (int i = 0; i < 500 && received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop above waits up to a second for the first reply; this pause gives an unwanted second
    // one time to show up.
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
  // An ordinary exception supplies only the text, and the code stays empty.
  EXPECT_EQ(failed[0].code, "");

  // A failure's code travels beside its unchanged text.
  auto refused = run("refused", Json::object());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].ok);
  EXPECT_EQ(refused[0].error, "upload failed 503 Service Unavailable: ");
  EXPECT_EQ(refused[0].code, "upload_rejected");

  // A task that forgets to answer still settles the page's call.
  auto silent = run("silent", Json::object());
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_FALSE(silent[0].ok);
}

TEST(Commands, EveryCommandIsSyncOrAsync) {
  // The two null checks must differ, so a command with both handlers fails as well as one with
  // neither.
  for (const auto& cmd : parlowick::command_table()) EXPECT_NE(cmd.sync == nullptr, cmd.async == nullptr) << cmd.name;
}

// The page's names come from the same catalogue: the table serves each of its commands
// once, and nothing else.
TEST(Commands, TableServesExactlyTheCatalogue) {
  // Multisets keep duplicates, so a name served twice does not pass as one.
  std::multiset<std::string_view> served, catalogued;
  for (const auto& cmd : parlowick::command_table()) served.insert(cmd.name);
  for (const char* name : parlowick::catalogue::command::all) catalogued.insert(name);
  EXPECT_EQ(served, catalogued);
}
