/*
 * Turns the text of one page call into a command name with its arguments, and turns those
 * arguments into typed structs. read_page_call measures the nesting of the text before it builds a
 * JSON tree, so an overly deep call yields its name alone. The decoders look keys up through
 * find_argument, check the JSON type before converting, and return a failure as the message for
 * the page. Answers are built by fulfil and reject, and to_json_text writes a value out as text.
 * The functions share no state; what they need comes in as parameters.
 */
#include "shell/bridge/invocation.hpp"

#include <algorithm>

#include "shell/glib_handles.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The JSON value of `key`, or the missing-key / bytes-payload error. A value
// that isn't an object has no keys.
Result<const json*> find_argument(const InvokeArgs& args, std::string_view command, std::string_view key) {
  if (std::holds_alternative<RawBytes>(args)) {
    return std::unexpected(argument_error(command, key,
                                          "command " + std::string(command) + " expected a value for key " +
                                              std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json& object = std::get<json>(args);
  if (object.is_object()) {
    // The pointer leads into the caller's args, so it holds only while those live unchanged. A
    // call sent without arguments carries a null value, skips this lookup and gets the missing-key
    // error.
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return std::unexpected(
      argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

// The JSON reader's wording for a value of the wrong type.
std::string type_error(std::string_view expected, const json& value) {
  // For example, the string "5" where a number is wanted gives "type must be number, but is
  // string".
  return "[json.exception.type_error.302] type must be " + std::string(expected) + ", but is " + value.type_name();
}

}  // namespace

Answer fulfil(json value) { return Answer{.fulfilled = true, .value = std::move(value)}; }
Answer reject(std::string message) { return Answer{.fulfilled = false, .value = json(std::move(message))}; }

Result<std::string> string_argument(const InvokeArgs& args, std::string_view command, std::string_view key) {
  auto value = find_argument(args, command, key);
  if (!value) return std::unexpected(value.error());
  // The type is checked first because get would throw on a mismatch. A key present with null fails
  // here as a wrong type, not as a missing key.
  if (!(*value)->is_string()) return std::unexpected(argument_error(command, key, type_error("string", **value)));
  return (*value)->get<std::string>();
}

Result<double> number_argument(const InvokeArgs& args, std::string_view command, std::string_view key) {
  auto value = find_argument(args, command, key);
  if (!value) return std::unexpected(value.error());
  // Only JSON numbers: booleans and numeric strings are refused.
  if (!(*value)->is_number()) return std::unexpected(argument_error(command, key, type_error("number", **value)));
  // Integers are accepted too and become doubles, so beyond 2^53 they may be rounded.
  return (*value)->get<double>();
}

// Stops at the first bad field: {"url": "u", "start": "3"} reports the type of start and says
// nothing of the missing end.
Result<YtWindowArgs> decode_yt_window_args(const InvokeArgs& args) {
  auto url = string_argument(args, "yt_window", "url");
  if (!url) return std::unexpected(url.error());
  auto start = number_argument(args, "yt_window", "start");
  if (!start) return std::unexpected(start.error());
  auto end = number_argument(args, "yt_window", "end");
  if (!end) return std::unexpected(end.error());
  return YtWindowArgs{.url = std::move(*url), .start = *start, .end = *end};
}

Result<YtPageArgs> decode_yt_page_args(const InvokeArgs& args) {
  auto video_id = string_argument(args, "yt_page", "videoId");
  if (!video_id) return std::unexpected(video_id.error());
  return YtPageArgs{.video_id = std::move(*video_id)};
}

Result<UploadWindowArgs> decode_upload_window_args(const InvokeArgs& args) {
  auto path = string_argument(args, "upload_window", "path");
  if (!path) return std::unexpected(path.error());
  auto upload_url = string_argument(args, "upload_window", "uploadUrl");
  if (!upload_url) return std::unexpected(upload_url.error());
  return UploadWindowArgs{.path = std::move(*path), .upload_url = std::move(*upload_url)};
}

std::size_t json_nesting_depth(std::string_view text) {
  // depth counts the brackets open at this point, and deepest keeps the highest count seen. For
  // [{"a":[1]},[]] depth runs 1, 2, 3, falls back to 1, rises to 2 and ends at 0, so the result is
  // 3.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash shields exactly one character. In "\"[" the second quote is escaped, so the
      // string stays open and its bracket isn't counted; after "\\" the next quote does close the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket is ignored at depth 0, where the unsigned counter would otherwise
      // wrap around.
      --depth;
    }
  }
  return deepest;
}

bool nests_too_deep(std::string_view call_text, std::size_t framing_levels) {
  // With the envelope's two levels the limit is 2 + 128 = 130: a text of depth 130 passes and one
  // of 131 is too deep.
  return json_nesting_depth(call_text) > framing_levels + max_argument_depth;
}

namespace {

// The envelope and the arguments object around each argument.
constexpr std::size_t envelope_levels = 2;

// Reads only the command name of a valid envelope, as events that build
// nothing: the parser keeps one bit per open level and never recurses.
class CommandNameReader final : public nlohmann::json_sax<json> {
 public:
  // Stays empty unless the outermost object has a "cmd" whose value is a string.
  std::optional<std::string> name;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    // Depth 1 means directly inside the outermost object. In {"args":{"cmd":"x"},"cmd":"y"} the
    // inner key sits at depth 2 and is passed over, so the name is y.
    if (depth_ == 1 && at_command_key_) name = value;
    return scalar();
  }
  bool key(string_t& value) override {
    // As when the envelope is read whole, the last "cmd" counts.
    at_command_key_ = depth_ == 1 && value == "cmd";
    // Dropping the earlier name makes {"cmd":"a","cmd":5} count as having no command, just as the
    // is_string check does for an envelope read whole.
    if (at_command_key_) name.reset();
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
  // True only between a top-level "cmd" key and the start of its value. Scalars and opening
  // brackets clear it, so a string inside {"cmd":["x"]} isn't taken for the name.
  bool at_command_key_ = false;

  bool scalar() {
    at_command_key_ = false;
    return true;
  }
  bool open() {
    at_command_key_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

}  // namespace

std::optional<PageCall> read_page_call(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the text and would read
  // a valid start of it as the whole call; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // This has to come before json::parse, which would build the deep tree.
  if (nests_too_deep(text, envelope_levels)) {
    CommandNameReader reader;
    // The rest of the text is still parsed after the name is found, so a deep call that is
    // malformed further on is no call at all.
    if (!json::sax_parse(text, &reader) || !reader.name) return std::nullopt;
    // args is null here as it is for a call without arguments; too_deep is what tells the two
    // apart.
    return PageCall{.command = std::move(*reader.name), .args = json(), .too_deep = true};
  }
  // With exceptions turned off, malformed text comes back as a discarded value instead of being
  // thrown.
  json envelope = json::parse(text, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return std::nullopt;
  auto cmd = envelope.find("cmd");
  if (cmd == envelope.end() || !cmd->is_string()) return std::nullopt;
  PageCall call{.command = cmd->get<std::string>(), .args = json()};
  // When both keys are present, "bytes" wins and "args" is ignored. With neither, args stays null.
  if (auto bytes = envelope.find("bytes"); bytes != envelope.end()) {
    if (!bytes->is_string()) return std::nullopt;
    gsize length = 0;
    GCharPtr raw(reinterpret_cast<char*>(g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length)));
    // The length is passed along because decoded bytes may contain NULs, at which a plain C string
    // would end.
    call.args = RawBytes{std::string(raw.get(), length)};
  } else if (auto args = envelope.find("args"); args != envelope.end()) {
    call.args = std::move(*args);
  }
  return call;
}

// Writes one compact line and leaves non-ASCII characters as UTF-8. The default error handler
// would throw on invalid UTF-8.
std::string to_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace vorn::shell
