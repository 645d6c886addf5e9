// Fuzzes the reading of a page's call (src/shell/bridge/invocation.cpp): the
// envelope, the nesting count and the command-name reader. Nothing may crash;
// for valid JSON the count is the true depth; the same call read whole and
// read by name only (as when its arguments nest too deep) names the same
// command; what is read writes out as JSON that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "shell/bridge/invocation.hpp"

namespace {

using nlohmann::json;
using vorn::fuzz::check;

// The deepest nesting, counted by the JSON library's own (non-recursive) parser.
class DepthCounter final : public nlohmann::json_sax<json> {
 public:
  std::size_t deepest = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
  bool open() {
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The same text with a first member nested past the limit, so that only the
// command name is read; empty when the text doesn't start with an object.
std::string with_deep_first_member(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_json_space(text[at])) ++at;
  if (at == text.size() || text[at] != '{') return {};
  const std::size_t levels = vorn::shell::max_argument_depth + 10;
  std::string deep(text.substr(0, at + 1));
  deep += "\"padding\":" + std::string(levels, '[') + std::string(levels, ']');
  std::size_t next = at + 1;
  while (next < text.size() && is_json_space(text[next])) ++next;
  if (next == text.size() || text[next] != '}') deep += ',';
  deep += text.substr(at + 1);
  return deep;
}

void check_round_trip(const json& value, std::string_view input) {
  const std::string written = vorn::shell::to_json_text(value);
  const json again = json::parse(written, nullptr, false);
  check(!again.is_discarded(), "written arguments do not read back", input, written);
  check(again == value, "written arguments read back differently", input, written, again.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The JSON reader stops at a NUL byte, which no JSON text holds.
  const bool has_nul = text.find('\0') != std::string_view::npos;
  DepthCounter counter;
  if (!has_nul && json::sax_parse(text, &counter)) {
    check(json_nesting_depth(text) == counter.deepest, "nesting count differs from the parser's", text,
          std::to_string(json_nesting_depth(text)), std::to_string(counter.deepest));
  }

  const auto call = read_page_call(text);
  check(!(call && has_nul), "a text with a NUL byte was read as a call", text);
  if (call && !call->too_deep) {
    if (const auto* args = std::get_if<json>(&call->args)) {
      check_round_trip(*args, text);
    } else {
      // Raw bytes are any bytes; a string of them must still write out as JSON.
      const auto& bytes = std::get<RawBytes>(call->args).bytes;
      const std::string written = to_json_text(json(bytes));
      check(json::accept(written), "raw bytes do not write out as JSON", text, written);
    }
    (void)decode_yt_window_args(call->args);
    (void)decode_yt_page_args(call->args);
    (void)decode_upload_window_args(call->args);
  }

  // Both paths must agree on the name. Read whole, an envelope whose "bytes"
  // isn't a string is refused; read by name only, that isn't looked at.
  if (!call || !call->too_deep) {
    const std::string deep = with_deep_first_member(text);
    if (!deep.empty()) {
      const auto by_name = read_page_call(deep);
      if (call) {
        check(by_name.has_value(), "the name reader refuses a call that reads whole", text);
        check(by_name->too_deep, "a deep call was read whole", text);
        check(by_name->command == call->command, "the two readers disagree on the name", text, call->command,
              by_name->command);
      } else if (by_name) {
        const json envelope = json::parse(text, nullptr, false);
        const bool bytes_refused = envelope.is_object() && envelope.contains("bytes") && !envelope["bytes"].is_string();
        check(bytes_refused, "the name reader accepts a call that doesn't read whole", text, by_name->command);
      }
    }
  }
  return 0;
}
