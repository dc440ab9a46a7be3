/*
 * Pins down how Args reads typed values from a command's JSON and the exact text of its errors.
 * Each test builds an Args from a command name and a JSON value, then reads keys as required or
 * optional; failing reads go through error_of, which turns the exception into text to compare.
 */
#include "shell/args.h"

#include <gtest/gtest.h>

#include <functional>

using parlowick::Json;
using parlowick::shell::Args;
using parlowick::shell::CommandError;

namespace {

// A read that wrongly succeeds gives "(no error)" and so fails the comparison. Exceptions of other
// types pass through and fail the test.
std::string error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Args, ErrorsNameTheKeyAndCommand) {
  // Each value has a near miss of the type asked for: nothing is converted, not "12" to a number
  // nor 1 to true. For `names` the error names the key but quotes the offending element, 2.
  const Args upload("upload_session", Json::parse(R"({"duration": 12.5, "text": "12", "flag": 1, "names": ["a", 2]})"));
  struct Case {
    std::function<void()> read;
    std::string expected;
  } cases[] = {
      {[&] { upload.required<std::string>("wavPath"); }, "command upload_session missing required key wavPath"},
      {[&] { upload.required<std::int64_t>("duration"); },
       "invalid args `duration` for command `upload_session`: invalid type: floating point `12.5`, expected i64"},
      {[&] { upload.required<std::int64_t>("text"); },
       "invalid args `text` for command `upload_session`: invalid type: string \"12\", expected i64"},
      {[&] { upload.optional<bool>("flag"); },
       "invalid args `flag` for command `upload_session`: invalid type: integer `1`, expected a boolean"},
      {[&] { upload.required<std::vector<std::string>>("names"); },
       "invalid args `names` for command `upload_session`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.expected);
}

TEST(Args, ReadsValuesOfTheRightType) {
  // `big` is -(2^53 + 1), which a double cannot hold; a detour through one would give
  // -9007199254740992.
  const Args args("cmd", Json::parse(R"({"n": 12, "big": -9007199254740993, "s": "x", "b": true, "list": []})"));
  EXPECT_EQ(args.required<std::int64_t>("n"), 12);
  EXPECT_EQ(args.required<std::int64_t>("big"), -9007199254740993LL);
  EXPECT_EQ(args.required<std::string>("s"), "x");
  EXPECT_TRUE(args.required<bool>("b"));
  EXPECT_TRUE(args.required<std::vector<std::string>>("list").empty());
}

TEST(Args, OptionalAbsentOrNullIsNoValue) {
  const Args args("start_capture", Json::parse(R"({"micDevice": null})"));
  EXPECT_EQ(args.optional<std::string>("micDevice"), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("speakerDevice"), std::nullopt);
  // A required key that is null is present with the wrong type, not missing.
  EXPECT_EQ(error_of([&] { args.required<std::string>("micDevice"); }),
            "invalid args `micDevice` for command `start_capture`: invalid type: null, expected a string");
}

TEST(Args, NonObjectArgumentsHaveNoKeys) {
  // An array in place of an object is reported as a missing key, not as a wrong type.
  const Args args("read_file_bytes", Json::array());
  EXPECT_EQ(error_of([&] { args.required<std::string>("path"); }), "command read_file_bytes missing required key path");
}
