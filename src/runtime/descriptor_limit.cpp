#include "runtime/descriptor_limit.hpp"

namespace vorn {
namespace {

std::optional<struct rlimit>& started_with() {
  static std::optional<struct rlimit> limit;
  return limit;
}

}  // namespace

void raise_descriptor_limit() {
  struct rlimit limit{};
  if (started_with() || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const struct rlimit original = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) started_with() = original;
}

std::optional<struct rlimit> original_descriptor_limit() { return started_with(); }

}  // namespace vorn
