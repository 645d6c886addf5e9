#include "clips/startup_maintenance.hpp"

#include <chrono>

#include "clips/clip_dir.hpp"
#include "net/proxy.hpp"
#include "runtime/runtime.hpp"
#include "tools/install.hpp"
#include "tools/prune.hpp"
#include "tools/tool_process.hpp"

namespace vorn {
namespace {

constexpr std::chrono::seconds clip_lifetime{86400};

}  // namespace

Task<void> startup_maintenance(AppHandle app) { return startup_maintenance_with(std::move(app), pinned_tool_set()); }

namespace {

Task<void> prepare_proxy_lookups() { (void)co_await run_on_own_thread(prepare_desktop_proxy); }

}  // namespace

Task<void> startup_maintenance_with(AppHandle app, std::span<const ToolSpec> tools) {
  // Beside the rest, which it mustn't hold up: GLib's proxy resolver, made
  // while threads and descriptors are plentiful.
  spawn_detached(app.executor, prepare_proxy_lookups());
  // The order is fixed: the update runs only with tools that were accepted,
  // and pruning runs whatever the first two steps gave. (Each co_await stands
  // in a statement of its own, away from conditions, where GCC 12 mishandles
  // temporaries.)
  auto paths = co_await ensure_tools_with(app, tools);
  if (paths) co_await update_ytdlp(*paths);

  auto resolve = [app] { return clip_dir(app); };
  auto dir = co_await run_blocking(std::move(resolve));
  if (!dir || !*dir) co_return;
  // Opened without following a link in its place: pruning never walks
  // another directory.
  auto prune = [dir = **dir] {
    auto opened = open_clip_dir(dir);
    if (opened) prune_older_than(opened->get(), std::chrono::system_clock::now() - clip_lifetime);
  };
  co_await run_blocking(std::move(prune));
}

}  // namespace vorn
