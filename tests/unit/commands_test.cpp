#include "commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(Commands, EveryCommandIsSyncOrAsync) {
  for (const auto& cmd : parlowick::command_table()) EXPECT_NE(cmd.sync == nullptr, cmd.async == nullptr) << cmd.name;
}
