// The clip directory: the one place where vorn keeps fetched clips and the
// cached video information files. Start-up maintenance prunes it.
#pragma once

#include <filesystem>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn {

// <application cache directory>/windows, created with its parents on every
// call (the path as built, never canonicalised). The error is the path
// resolver's message or the OS error text.
Result<std::filesystem::path> clip_dir(const AppHandle& app);

}  // namespace vorn
