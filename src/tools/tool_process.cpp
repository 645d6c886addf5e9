#include "tools/tool_process.hpp"

#include <algorithm>
#include <cstdio>

#include "build_config.hpp"
#include "net/proxy.hpp"

namespace vorn {

ProcessCommand tool_command(const std::filesystem::path& program, const std::filesystem::path& tools_dir,
                            Environment environment) {
  const auto named = [&environment](std::string_view name) {
    return std::ranges::find_if(environment, [name](const auto& entry) { return entry.first == name; });
  };

  // Splitting the old value at ':' and joining again after the directory is
  // the old value appended, unless the directory itself holds a ':'.
  const std::string dir = tools_dir.string();
  if (dir.find(':') == std::string::npos) {
    auto path = named("PATH");
    if (path == environment.end()) {
      environment.emplace_back("PATH", dir + ":");
    } else {
      path->second = dir + ":" + path->second;
    }
  }
  if (named("SSL_CERT_FILE") == environment.end()) {
    environment.emplace_back("SSL_CERT_FILE", (tools_dir / cacert_file_name).string());
  }

  const auto set = [&](std::string_view name, const std::filesystem::path& value) {
    auto entry = named(name);
    if (entry == environment.end()) {
      environment.emplace_back(std::string(name), value.string());
    } else {
      entry->second = value.string();
    }
  };
  const std::filesystem::path home = tool_home_dir(tools_dir);
  set("XDG_CACHE_HOME", home / "cache");
  set("XDG_CONFIG_HOME", home / "config");
  set("DENO_DIR", home / "cache" / "deno");

  ProcessCommand command;
  command.program = program;
  command.env = std::move(environment);
  // Through the launcher, a tool and whatever it starts end with vorn, even
  // when vorn is killed.
  command.launcher = tool_launcher();
  return command;
}

Task<Environment> ytdlp_environment() {
  const std::string youtube = "https://" + std::string(build::youtube_web_host) + "/";
  DesktopProxy proxy = co_await desktop_proxy(youtube);
  co_return with_proxy(current_environment(), proxy);
}

Task<Result<ProcessRun>> run_tool(ProcessCommand command, std::chrono::steady_clock::duration limit) {
  const std::string tool = command.program.filename().string();
  auto run = co_await run_process(std::move(command), limit);
  if (!run) {
    // One call, so that the line stays whole among other threads' output.
    std::fprintf(stderr, "vorn: couldn't start %s: %s\n", tool.c_str(), run.error().c_str());
    std::fflush(stderr);
  }
  co_return run;
}

Task<void> update_ytdlp(ToolPaths tools, std::chrono::steady_clock::duration limit) {
  Environment environment = co_await ytdlp_environment();
  ProcessCommand command = tool_command(tools.yt_dlp, tools.dir, std::move(environment));
  command.args = {"-U"};
  command.stdout_mode = OutputMode::discard;
  command.stderr_mode = OutputMode::discard;
  // A failed start (told by run_tool), a failed update and the time limit all
  // end the same way: the run is over and yt-dlp is whatever it now is.
  (void)co_await run_tool(std::move(command), limit);
}

}  // namespace vorn
