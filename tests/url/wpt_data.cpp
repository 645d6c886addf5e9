/*
 * Reads a whole test file into memory, rewrites its lone surrogate escapes as text and only then
 * parses it, because the JSON parser rejects such escapes. A file that cannot be opened throws
 * with its path.
 */
#include "wpt_data.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::test {
namespace {

int hex4(const std::string& text, std::size_t at) { return std::stoi(text.substr(at, 4), nullptr, 16); }

bool is_escape(const std::string& text, std::size_t at) {
  return at + 6 <= text.size() && text[at] == '\\' && text[at + 1] == 'u';
}

std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out += text.substr(i, 2);  // another escape: copy as is, so "\\u" stays literal
      ++i;
      continue;
    }
    if (!is_escape(text, i)) {
      out += text[i];
      continue;
    }
    const int unit = hex4(text, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && is_escape(text, i + 6) && hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 11;
    } else if (high || low) {
      out += "\\ufffd";
      i += 5;
    } else {
      out += text.substr(i, 6);
      i += 5;
    }
  }
  return out;
}

}  // namespace

nlohmann::json load_wpt_json(const std::string& name) {
  const std::string path = std::string(VORN_WPT_DIR) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

}  // namespace vorn::test
