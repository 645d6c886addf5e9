/*
 * Derives the text that records a tool set and the tools' paths under the application data
 * directory, handing on a failure of app_data_dir as it came.
 */
#include "tools/tool_set.hpp"

namespace vorn {

std::string pins_text(std::span<const ToolSpec> tools) {
  std::string text;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) text += '\n';
    text += tools[i].sha256;
  }
  return text;
}

Result<std::filesystem::path> tools_dir(const PathResolver& paths) {
  auto data = app_data_dir(paths);
  if (!data) return data;
  return *data / "tools";
}

std::filesystem::path tool_home_dir(const std::filesystem::path& tools_dir) {
  // parent_path drops the last component: "/data/tools" gives "/data/tool-home".
  return tools_dir.parent_path() / "tool-home";
}

Result<std::filesystem::path> tool_home_dir(const PathResolver& paths) {
  auto tools = tools_dir(paths);
  if (!tools) return tools;
  return tool_home_dir(*tools);
}

ToolPaths tool_paths(const std::filesystem::path& dir) {
  return ToolPaths{.dir = dir, .yt_dlp = dir / "yt-dlp", .ffmpeg = dir / "ffmpeg", .deno = dir / "deno"};
}

}  // namespace vorn
