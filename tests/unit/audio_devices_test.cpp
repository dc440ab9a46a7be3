/*
 * Checks how audio devices are read from pactl's text output. The DeviceListing tests hand text
 * straight to the parsers, while the FakePactl tests put a shell script in pactl's place and go
 * through list_devices(), which covers starting the process, its environment and its output. Most
 * results are compared as one JSON line per device, so a wrong field, a wrong order or an extra
 * device fails the test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/audio.h"
#include "audio/linux.h"
#include "support/process.h"

namespace audio = parlowick::audio;
namespace lx = parlowick::audio::linux;
using audio::AudioDevice;

namespace {

// A missing fixture reads as an empty string and shows up as a mismatch in the comparison.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PARLOWICK_AUDIO_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string describe(const std::vector<AudioDevice>& devices) {
  std::string out;
  for (const auto& d : devices) out += audio::to_json(d).dump() + "\n";
  return out;
}

// The defaults are parsed first because the record parser needs them to set is_default. Sources
// come before sinks in the result, and the expected texts rely on that order.
std::vector<AudioDevice> parse(const std::string& info, const std::string& sources, const std::string& sinks) {
  auto defaults = lx::parse_defaults(info);
  auto out = lx::parse_records(sources, lx::RecordKind::source, defaults);
  auto more = lx::parse_records(sinks, lx::RecordKind::sink, defaults);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace

TEST(DeviceListing, ParsesRealPactlOutput) {
  // Two inputs are default here: test_mic_1 as the default source, and test_speaker.monitor
  // because it monitors the default sink.
  auto devices = parse(fixture("pactl-info.txt"), fixture("pactl-list-sources.txt"), fixture("pactl-list-sinks.txt"));
  EXPECT_EQ(describe(devices),
            R"({"name":"test_speaker.monitor","display_name":"Monitor of Test Speaker","is_input":true,"is_default":true,"is_monitor":true}
{"name":"test_mic_1_feed.monitor","display_name":"Monitor of Mic 1 feed","is_input":true,"is_default":false,"is_monitor":true}
{"name":"test_mic_2_feed.monitor","display_name":"Monitor of Mic 2 feed","is_input":true,"is_default":false,"is_monitor":true}
{"name":"test_mic_1","display_name":"Test Microphone 1","is_input":true,"is_default":true,"is_monitor":false}
{"name":"test_mic_2","display_name":"Test Microphone 2","is_input":true,"is_default":false,"is_monitor":false}
{"name":"test_speaker","display_name":"Test Speaker","is_input":false,"is_default":true,"is_monitor":false}
{"name":"test_mic_1_feed","display_name":"Mic 1 feed","is_input":false,"is_default":false,"is_monitor":false}
{"name":"test_mic_2_feed","display_name":"Mic 2 feed","is_input":false,"is_default":false,"is_monitor":false}
)");
}

// A label counts only at the start of a line, so indented ones give nothing. A label repeated on
// its line is stripped each time, and blanks, tabs and a carriage return around the value go too.
// When a label appears on two lines, the first wins: "first", not "second".
TEST(DeviceListing, DefaultsAreMatchedAtColumnZero) {
  struct Case {
    std::string info;
    std::string source, sink;
  } cases[] = {
      {"Default Sink: out\nDefault Source: in\n", "in", "out"},
      {"Default Sink:Default Sink:  out \r\nDefault Source:\tin", "in", "out"},
      {"\tDefault Source: in\n Default Sink: out\n", "", ""},
      {"Default Source: first\nDefault Source: second\n", "first", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto d = lx::parse_defaults(c.info);
    EXPECT_EQ(d.source, c.source) << c.info;
    EXPECT_EQ(d.sink, c.sink) << c.info;
  }
}

// The monitor cases turn on one comparison, the monitored sink against the default sink.
// other.monitor is named as default source but monitors "other", while the default sink is "out",
// so it is not default. With no default sink given, that name is empty, and a blank "Monitor of
// Sink" value trims to empty as well, so the two match. "n/a" means the source is no monitor at
// all. A missing description stays an empty string.
TEST(DeviceListing, RecordEdgeCases) {
  struct Case {
    const char* what;
    std::string info, sources, sinks, expected;
  } cases[] = {
      {"CRLF line ends, last record without an empty line",
       "Default Source: mic\r\n",
       "Source #1\r\n\tName: mic\r\n\tDescription: Mic\r\n\tMonitor of Sink: n/a\r\n\r\nSource #2\r\n\tName: b\r\n", "",
       R"({"name":"mic","display_name":"Mic","is_input":true,"is_default":true,"is_monitor":false}
{"name":"b","display_name":"","is_input":true,"is_default":false,"is_monitor":false}
)"},
      {"a monitor is default exactly when its sink is, whatever the default source",
       "Default Sink: out\nDefault Source: other.monitor\n",
       "Source #0\n\tName: out.monitor\n\tMonitor of Sink: out\n\nSource #1\n\tName: other.monitor\n\tMonitor of Sink: other\n",
       "Sink #0\n\tName: out\n\tDescription: Out\n",
       R"({"name":"out.monitor","display_name":"","is_input":true,"is_default":true,"is_monitor":true}
{"name":"other.monitor","display_name":"","is_input":true,"is_default":false,"is_monitor":true}
{"name":"out","display_name":"Out","is_input":false,"is_default":true,"is_monitor":false}
)"},
      {"an empty Monitor of Sink value is a monitor of the (empty) default sink",
       "Default Source: x\n", "Source #0\n\tName: x\n\tMonitor of Sink:   \n", "",
       R"({"name":"x","display_name":"","is_input":true,"is_default":true,"is_monitor":true}
)"},
      {"a record with an empty name is dropped and does not leak into the next",
       "", "Source #0\n\tName: \n\tDescription: Ghost\n\tMonitor of Sink: s\nSource #1\n\tName: real\n", "",
       R"({"name":"real","display_name":"","is_input":true,"is_default":false,"is_monitor":false}
)"},
      {"a line of blanks does not end a record; a header does",
       "", "Source #0\n\tName: a\n \t\n\tDescription: A\nSource #1\n\tName: b\n", "",
       R"({"name":"a","display_name":"A","is_input":true,"is_default":false,"is_monitor":false}
{"name":"b","display_name":"","is_input":true,"is_default":false,"is_monitor":false}
)"},
      {"sinks never count as monitors", "",
       "", "Sink #0\n\tName: s\n\tMonitor of Sink: x\n\tMonitor Source: s.monitor\n",
       R"({"name":"s","display_name":"","is_input":false,"is_default":false,"is_monitor":false}
)"},
      {"translated labels match nothing", "Standard-Quelle: mic\n",
       "Quelle #0\n\tName: mic\n\tBeschreibung: Mikrofon\n", "", R"({"name":"mic","display_name":"","is_input":true,"is_default":false,"is_monitor":false}
)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.info, c.sources, c.sinks)), c.expected) << c.what;
}

// pactl itself, replaced by scripts on PATH.
class FakePactl : public ::testing::Test {
 protected:
  // PATH holds nothing but the temporary folder, so the system's pactl cannot be found. Scripts
  // given to install() must therefore make do with the shell's own commands, such as echo, printf
  // and test.
  void SetUp() override {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", dir_.path.c_str(), 1);
  }
  // PATH belongs to the whole process, so tests that run later need the old value back.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void install(const std::string& script) {
    auto path = dir_.path / "pactl";
    // The temporary stream closes at the end of this statement. Linux refuses to run a file that
    // is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
  }

  parlowick::test::TempDir dir_;
  std::string old_path_;
};

// Nothing is installed here, so starting pactl fails with error 2, ENOENT, and the exception must
// carry the system's text for it.
TEST_F(FakePactl, MissingPactlFailsWithTheSystemText) {
  try {
    lx::list_devices();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST_F(FakePactl, FailingPactlYieldsWhatItPrinted) {
  // The script exits with 1 on every call, yet what it printed still counts. The pattern 'info '
  // ends in a blank because $2 is empty there. A request for sinks matches no branch and prints
  // nothing to stdout.
  install(
      "case \"$1 $2\" in\n"
      "  'info ') echo 'Default Source: mic' ;;\n"
      "  'list sources') printf 'Source #0\\n\\tName: mic\\n' ;;\n"
      "esac\n"
      "echo 'Connection failure' >&2; exit 1\n");
  EXPECT_EQ(describe(lx::list_devices()),
            R"({"name":"mic","display_name":"","is_input":true,"is_default":true,"is_monitor":false}
)");
}

TEST_F(FakePactl, RunsInTheCLocaleWhateverTheUsersLanguage) {
  // Prints German labels unless the C locale is forced, as a translated pactl does.
  install(
      "if [ \"$LC_ALL\" = C.UTF-8 ] && [ -z \"$LANGUAGE\" ]; then L=Name D='Default Source'; else L=Name D=Standard-Quelle; fi\n"
      "case \"$1 $2\" in\n"
      "  'info ') echo \"$D: mic\" ;;\n"
      "  'list sources') printf 'Source #0\\n\\tName: mic\\n' ;;\n"
      "esac\n");
  ::setenv("LANGUAGE", "de", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The test's own environment asks for German in both variables, so list_devices() has to
  // override LC_ALL and clear LANGUAGE for the child to print the English label.
  auto devices = lx::list_devices();
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ASSERT_EQ(devices.size(), 1u);
  // The script prints "Name" in either language, so the device is listed both ways; only the
  // default flag shows which label was printed.
  EXPECT_TRUE(devices[0].is_default);
}

TEST_F(FakePactl, InheritsNoDescriptorButItsOutputs) {
  // Like a socket of the app's: open without close-on-exec.
  const int ours = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the child may have open anyway, so the check
  // would prove nothing for them.
  ASSERT_GE(ours, 3);
  // The script looks up the descriptor number among its own open files in /proc and reports the
  // answer as the device's name, the one channel back to the test.
  install("[ \"$1 $2\" = 'list sources' ] || exit 0\n"
          "if [ -e /proc/$$/fd/" + std::to_string(ours) + " ]; then N=inherited; else N=closed; fi\n"
          "printf 'Source #0\\n\\tName: %s\\n' $N\n");
  auto devices = lx::list_devices();
  ::close(ours);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "closed");
}

TEST_F(FakePactl, InvalidUtf8BecomesReplacementCharacters) {
  // Octal 377 is byte 0xFF, which cannot occur in valid UTF-8.
  install("[ \"$1 $2\" = 'list sources' ] && printf 'Source #0\\n\\tName: a\\377b\\n'\nexit 0\n");
  auto devices = lx::list_devices();
  ASSERT_EQ(devices.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because "b" is a hex digit and would
  // otherwise be read as part of the \xBD escape.
  EXPECT_EQ(devices[0].name, "a\xEF\xBF\xBD" "b");
}
