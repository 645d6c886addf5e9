#pragma once
// A directory of vorn's own inside another, opened so that nothing put in
// its place is ever followed.
#include <expected>

#include "runtime/unique_fd.hpp"

namespace vorn {

// The directory `name` in the open directory `parent`, made 0700 when it
// isn't there, and opened O_RDONLY|O_DIRECTORY|O_NOFOLLOW. A symbolic link
// found in its place is removed (never its target) and a directory made
// instead: a link holds nothing of anyone's. Anything else that isn't a
// directory stays where it is. The error is the errno of the step that
// failed (ENOTDIR or ELOOP: something that isn't a directory is there).
std::expected<UniqueFd, int> open_own_dir(int parent, const char* name);

}  // namespace vorn
