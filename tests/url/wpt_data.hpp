// Loads a JSON file of the web-platform-tests URL data.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vorn::test {

// Reads VORN_WPT_DIR/<name>. A UTF-16 escape of a lone surrogate (which has
// no UTF-8 form) reads as U+FFFD, as it does in a browser's URL parser.
nlohmann::json load_wpt_json(const std::string& name);

}  // namespace vorn::test
