#include <gtest/gtest.h>

#include "shell/bridge/command_table.hpp"
#include "shell/bridge/invocation.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;

std::string outcome_of(const InvokeArgs& args, const std::string& command) {
  auto text = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  if (command == "yt_window") return text(decode_yt_window_args(args));
  if (command == "yt_page") return text(decode_yt_page_args(args));
  return text(decode_upload_window_args(args));
}

struct DecodeCase {
  std::string command;
  InvokeArgs args;
  std::string expected;  // "ok" or the page's message
};

class ArgumentDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(ArgumentDecoding, ReportsTheFirstBadKeyInTableOrder) {
  EXPECT_EQ(outcome_of(GetParam().args, GetParam().command), GetParam().expected);
}

const std::string page_missing = "invalid args `videoId` for command `yt_page`: command yt_page missing required key videoId";
const std::string window_url_missing = "invalid args `url` for command `yt_window`: command yt_window missing required key url";
const std::string upload_path_missing =
    "invalid args `path` for command `upload_window`: command upload_window missing required key path";

INSTANTIATE_TEST_SUITE_P(
    Calls, ArgumentDecoding,
    testing::Values(
        DecodeCase{"yt_page", json{{"videoId", "dQw4w9WgXcQ"}}, "ok"},
        DecodeCase{"yt_page", json{{"videoId", "x"}, {"extra", 1}}, "ok"},
        DecodeCase{"yt_page", json::object(), page_missing},
        DecodeCase{"yt_page", json{{"videoid", "dQw4w9WgXcQ"}}, page_missing},
        DecodeCase{"yt_page", json::array({"dQw4w9WgXcQ"}), page_missing},
        DecodeCase{"yt_page", json("videoId"), page_missing},
        DecodeCase{"yt_page", json(nullptr), page_missing},
        DecodeCase{"yt_page", json{{"videoId", nullptr}},
                   "invalid args `videoId` for command `yt_page`: [json.exception.type_error.302] type must be string, "
                   "but is null"},
        DecodeCase{"yt_page", json{{"videoId", 11}},
                   "invalid args `videoId` for command `yt_page`: [json.exception.type_error.302] type must be string, "
                   "but is number"},
        DecodeCase{"yt_page", RawBytes{"\x01\x02"},
                   "invalid args `videoId` for command `yt_page`: command yt_page expected a value for key videoId but "
                   "the IPC call used a bytes payload"},
        DecodeCase{"yt_window", json{{"url", "https://youtu.be/x"}, {"start", 1}, {"end", 2.5}}, "ok"},
        DecodeCase{"yt_window", json{{"start", "1"}}, window_url_missing},
        DecodeCase{"yt_window", json{{"url", "u"}, {"start", "1"}},  // `end` is not examined
                   "invalid args `start` for command `yt_window`: [json.exception.type_error.302] type must be number, "
                   "but is string"},
        DecodeCase{"yt_window", json{{"url", "u"}, {"start", true}, {"end", 2}},
                   "invalid args `start` for command `yt_window`: [json.exception.type_error.302] type must be number, "
                   "but is boolean"},
        DecodeCase{"yt_window", json{{"url", "u"}, {"start", 1}},
                   "invalid args `end` for command `yt_window`: command yt_window missing required key end"},
        DecodeCase{"yt_window", json{{"url", "u"}, {"start", 1}, {"end", json::array()}},
                   "invalid args `end` for command `yt_window`: [json.exception.type_error.302] type must be number, "
                   "but is array"},
        DecodeCase{"upload_window", json::object(), upload_path_missing},
        DecodeCase{"upload_window", json::array(), upload_path_missing},
        DecodeCase{"upload_window", json{{"path", "/p"}},
                   "invalid args `uploadUrl` for command `upload_window`: command upload_window missing required key "
                   "uploadUrl"},
        DecodeCase{"upload_window", json{{"path", "/p"}, {"uploadUrl", json::object()}},
                   "invalid args `uploadUrl` for command `upload_window`: [json.exception.type_error.302] type must be "
                   "string, but is object"},
        DecodeCase{"upload_window", RawBytes{""},
                   "invalid args `path` for command `upload_window`: command upload_window expected a value for key "
                   "path but the IPC call used a bytes payload"}));

TEST(ArgumentDecoding, KeepsValuesAsGiven) {
  auto args = decode_yt_window_args(json{{"url", "https://youtu.be/x"}, {"start", 1}, {"end", 2.5}});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->url, "https://youtu.be/x");
  EXPECT_EQ(args->start, 1.0);
  EXPECT_EQ(args->end, 2.5);
}

TEST(CommandTable, KnowsOnlyTheThreeNamesExactly) {
  for (const char* name : {"nope", "Yt_page", "yt_page\n", "event.listen", ""}) {
    Invocation call{.command = name, .args = json::object(), .app = {}, .answer = [](Answer) {}};
    EXPECT_FALSE(dispatch_command(call)) << name;
  }
  EXPECT_EQ(not_found_message("nope"), "Command nope not found");
}

TEST(NestingDepth, CountsContainersOutsideStringsOnly) {
  const std::string deep(1'000'000, '[');
  const struct {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"0", 0},
      {"\"[[[\"", 0},
      {"[]", 1},
      {"{\"a\":[{}]}", 3},
      {"[[],[[]],[]]", 3},
      {R"({"a":"]]\"[[\\","b":[1]})", 2},  // escaped quote and backslash inside a string
      {R"(["\\"])", 1},
      {deep + std::string(1'000'000, ']'), 1'000'000},
      {deep, 1'000'000},  // unbalanced: still counted, never read further
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text.substr(0, 40);
}

TEST(NestingDepth, AllowsEachArgumentItsLevelsInsideTheFraming) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto envelope = [](const std::string& payload) {
    return R"({"cmd":"event.emit","args":{"event":"e","payload":)" + payload + "}}";
  };
  EXPECT_FALSE(nests_too_deep(envelope(nested(max_argument_depth)), 2));
  EXPECT_TRUE(nests_too_deep(envelope(nested(max_argument_depth + 1)), 2));
  EXPECT_FALSE(nests_too_deep(nested(max_argument_depth), 0));
  EXPECT_TRUE(nests_too_deep(nested(max_argument_depth + 1), 0));
}

// The bridge's reading of a call: a body nested a million levels is never
// built, yet its command name is read for the access decision.
TEST(PageCalls, DeepArgumentsAreRefusedWithTheirNameRead) {
  const std::size_t million = 1'000'000;
  const std::string deep = std::string(million, '[') + "0" + std::string(million, ']');
  auto emit = [](const std::string& payload) {
    return R"({"cmd":"event.emit","args":{"event":"e","payload":)" + payload + "}}";
  };
  auto call = read_page_call(emit(deep));
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->too_deep);
  EXPECT_EQ(call->command, "event.emit");
  // The name may come after the arguments; the last "cmd" counts.
  call = read_page_call(R"({"cmd":"x","args":)" + deep + R"(,"cmd":"yt_page"})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->too_deep);
  EXPECT_EQ(call->command, "yt_page");
  // Not a call at all: no name to decide on.
  EXPECT_FALSE(read_page_call(std::string(million, '[')));
  EXPECT_FALSE(read_page_call(R"({"args":)" + deep + "}"));
  EXPECT_FALSE(read_page_call(emit(deep) + "x"));

  const std::string at_limit = std::string(max_argument_depth, '[') + std::string(max_argument_depth, ']');
  call = read_page_call(emit(at_limit));
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->too_deep);
  EXPECT_EQ(std::get<json>(call->args)["payload"].dump(), at_limit);
  call = read_page_call(emit("[" + at_limit + "]"));
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->too_deep);
}

TEST(PageCalls, ReadArgumentsOrBytes) {
  auto call = read_page_call(R"({"cmd":"yt_page","args":{"videoId":"dQw4w9WgXcQ"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "yt_page");
  EXPECT_EQ(std::get<json>(call->args), json({{"videoId", "dQw4w9WgXcQ"}}));
  call = read_page_call(R"({"cmd":"yt_page","bytes":"AQID"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<RawBytes>(call->args).bytes, "\x01\x02\x03");
  for (const char* text : {"", "null", "[]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x","bytes":1})"}) {
    EXPECT_FALSE(read_page_call(text)) << text;
  }
}

// The JSON reader stops at a NUL byte; a text that holds one is no call,
// however valid what comes before it is.
TEST(PageCalls, ATextWithANulByteIsNoCall) {
  using namespace std::string_literals;
  const std::string call = R"({"cmd":"yt_page","args":{"videoId":"dQw4w9WgXcQ"}})";
  for (const std::string& text : {call + "\0"s, call + "\0garbage"s, call + "\0{\"cmd\":\"other\"}"s,
                                  "{\"cmd\":\"yt_page\"}\0"s + std::string(200, '[')}) {
    EXPECT_FALSE(read_page_call(text)) << text.size();
  }
}

TEST(Answers, AreJsonEvenForInvalidUtf8) {
  EXPECT_EQ(to_json_text(reject("bad \xff byte").value), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(to_json_text(fulfil(nullptr).value), "null");
}

}  // namespace
}  // namespace vorn::shell
