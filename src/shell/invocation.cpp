/*
 * Turns the arguments of a bridge call into typed structs, builds the answers and measures how
 * deeply a call's text nests. The decoders read one key at a time through `string_argument` or
 * `number_argument` and return at the first error, so of several bad keys the caller hears about
 * the one read first. Both readers look the key up with `find_argument` and then check its type.
 */
#include "shell/invocation.hpp"

#include <algorithm>

namespace vorn::shell {
namespace {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The JSON value of `key`, or the missing-key / bytes-payload error. A value
// that isn't an object has no keys.
Result<const json*> find_argument(const InvokeArgs& args, std::string_view command, std::string_view key) {
  // Checked first because `std::get<json>` below would throw on a variant that holds bytes.
  if (std::holds_alternative<RawBytes>(args)) {
    return std::unexpected(argument_error(command, key,
                                          "command " + std::string(command) + " expected a value for key " +
                                              std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json& object = std::get<json>(args);
  if (object.is_object()) {
    // The result points into `args`, so it is good only while `args` lives unchanged. A key whose
    // value is null counts as found and fails later, as a wrong type.
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return std::unexpected(
      argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

// The JSON reader's wording for a value of the wrong type.
std::string type_error(std::string_view expected, const json& value) {
  return "[json.exception.type_error.302] type must be " + std::string(expected) + ", but is " + value.type_name();
}

}  // namespace

Answer fulfil(json value) { return Answer{.fulfilled = true, .value = std::move(value)}; }
Answer reject(std::string message) { return Answer{.fulfilled = false, .value = json(std::move(message))}; }

Result<std::string> string_argument(const InvokeArgs& args, std::string_view command, std::string_view key) {
  auto value = find_argument(args, command, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(argument_error(command, key, type_error("string", **value)));
  return (*value)->get<std::string>();
}

Result<double> number_argument(const InvokeArgs& args, std::string_view command, std::string_view key) {
  auto value = find_argument(args, command, key);
  if (!value) return std::unexpected(value.error());
  // Only JSON numbers: booleans and numeric strings are refused.
  if (!(*value)->is_number()) return std::unexpected(argument_error(command, key, type_error("number", **value)));
  // Integers are converted as well: 12 arrives as 12.0, and one beyond 2^53 may be rounded.
  return (*value)->get<double>();
}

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

// Scans the raw text without parsing it, so malformed input gets a depth too. Brackets inside
// strings don't count: `[{"a":"]"}]` gives 2.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so `\"` doesn't end the string, while the
      // quote after `\\` does.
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
      // A closing bracket at depth 0 is ignored below, which keeps the unsigned counter from
      // wrapping.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// `framing_levels` allows for the nesting around the arguments, such as the one object that holds
// "cmd" and "args". A depth equal to the sum still passes.
bool nests_too_deep(std::string_view call_text, std::size_t framing_levels) {
  return json_nesting_depth(call_text) > framing_levels + max_argument_depth;
}

// Invalid UTF-8 is written as U+FFFD; the default handler would throw.
std::string to_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace vorn::shell
