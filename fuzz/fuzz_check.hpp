// What every fuzzer does when an invariant breaks: say which, with the
// input, and abort so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorn::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view first = {},
                              std::string_view second = {}) {
  std::fprintf(stderr, "%s\ninput: %.*s\nfirst: %.*s\nsecond: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
               second.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view input, std::string_view first = {},
                  std::string_view second = {}) {
  if (!holds) fail(what, input, first, second);
}

}  // namespace vorn::fuzz
