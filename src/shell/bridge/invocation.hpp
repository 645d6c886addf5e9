// One call from the page as the bridge hands it on: the command name, what
// the page passed as arguments, and the channel for the one answer. Also the
// decoding of arguments by key, with the page's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn::shell {

// Arguments as the page sent them: a JSON value (normally an object), or raw
// bytes when the page passed an ArrayBuffer or typed array.
struct RawBytes {
  std::string bytes;
};
using InvokeArgs = std::variant<nlohmann::json, RawBytes>;

// The answer: fulfilled with a JSON value, or rejected with one (a string).
struct Answer {
  bool fulfilled = false;
  nlohmann::json value;
};
Answer fulfil(nlohmann::json value);
Answer reject(std::string message);

struct Invocation {
  std::string command;
  InvokeArgs args;
  AppHandle app;
  std::function<void(Answer)> answer;  // called once, from any thread
  std::uint64_t call_id = 0;           // the bridge's number for this call, for events about it
};

// Argument decoding: the value of `key`, checked for its JSON type. The
// error is the page's full message ("invalid args `key` for command `cmd`: …").
Result<std::string> string_argument(const InvokeArgs& args, std::string_view command, std::string_view key);
Result<double> number_argument(const InvokeArgs& args, std::string_view command, std::string_view key);

// The three commands' arguments, decoded in table order; the first failure wins.
struct YtWindowArgs {
  std::string url;
  double start = 0;
  double end = 0;
};
struct YtPageArgs {
  std::string video_id;
};
struct UploadWindowArgs {
  std::string path;
  std::string upload_url;
};
Result<YtWindowArgs> decode_yt_window_args(const InvokeArgs& args);
Result<YtPageArgs> decode_yt_page_args(const InvokeArgs& args);
Result<UploadWindowArgs> decode_upload_window_args(const InvokeArgs& args);

// How deep a value that a page passes may nest: each argument (an event's
// payload included) holds at most this many levels of arrays and objects.
// Deeper JSON is refused before it is read, so whatever later walks a value
// (writing it out, handing it to a page) stays shallow.
inline constexpr std::size_t max_argument_depth = 128;

// The deepest nesting of arrays and objects in a JSON text, found in one
// pass without recursion or allocation; brackets inside strings don't count.
// Only meaningful for valid JSON, which a reader checks afterwards anyway.
std::size_t json_nesting_depth(std::string_view text);

// True when a call's JSON text nests its arguments deeper than allowed.
// `framing_levels` are the containers that the transport wraps around each
// argument (for an envelope {"args": {"key": value}}: two).
bool nests_too_deep(std::string_view call_text, std::size_t framing_levels);

// One call as the page API writes it: {"cmd": name, "args": value}, or
// {"cmd": name, "bytes": base64} for raw bytes.
struct PageCall {
  std::string command;
  InvokeArgs args;
  bool too_deep = false;  // arguments nested past the limit: only the name was read
};

// Reads a call's text; nullopt when it isn't one. Arguments nested deeper
// than max_argument_depth are never built: only the command name is read,
// without recursion, so the access decision can still come first.
std::optional<PageCall> read_page_call(std::string_view text);

// A JSON text safe for the page: invalid UTF-8 in strings is replaced, never thrown on.
std::string to_json_text(const nlohmann::json& value);

}  // namespace vorn::shell
