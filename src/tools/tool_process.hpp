// Preparing and running tool processes: the private tools come first on PATH,
// TLS is verified against the tools' own certificate bundle, stdin is the
// null device and a child dies with the task that waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/process.hpp"
#include "runtime/result.hpp"
#include "tools/tool_set.hpp"

namespace vorn {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A command for `program` with no arguments and the given environment, changed
// in two ways: PATH becomes the tools directory followed by every entry of the
// old PATH (empty entries kept; an unset PATH counts as empty); it stays as it
// was when the tools directory contains ':', which PATH can't express.
// SSL_CERT_FILE is set to the tools directory's cacert.pem unless present.
// XDG_CACHE_HOME, XDG_CONFIG_HOME and DENO_DIR always point into the tools'
// own home (tool_home_dir): the user's cache home is writable from the
// page's sandbox, and yt-dlp would load scripts from it.
ProcessCommand tool_command(const std::filesystem::path& program, const std::filesystem::path& tools_dir,
                            Environment environment = current_environment());

// This process's environment with the proxy that the desktop sets for
// YouTube's web host (`with_proxy`, src/net/proxy.hpp), for every yt-dlp run
// (and so its ffmpeg): the tools then go out the way the page and vorn's own
// requests do, and the media addresses they are handed, which are tied to
// the address that asked, stay usable.
Task<Environment> ytdlp_environment();

// run_process for a tool. A tool that can't be started (the OS won't execute
// it, or the launcher couldn't) is never silent: one line on standard error
// names it and gives the error text, whatever the caller then does with the
// error.
Task<Result<ProcessRun>> run_tool(ProcessCommand command, std::chrono::steady_clock::duration limit);

// Lets yt-dlp update itself in place ("-U"), output discarded, killed when it
// runs longer than `limit`. Its outcome is of no interest to anyone; only a
// failed start is told, as run_tool tells it.
Task<void> update_ytdlp(ToolPaths tools, std::chrono::steady_clock::duration limit = std::chrono::seconds(120));

}  // namespace vorn
