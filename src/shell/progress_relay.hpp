// Long work made visible: installation passes show in the main window's
// notification ("Downloading video tools (2 of 3: deno)… connecting to
// <host>" as each download starts, then "… 0.3 of 6.8 MB", one bar per
// download, then "Video tools ready" for a moment, or what went
// wrong with a Try again button); a clip download that has run for 2 s
// while no page of its window listens to clip-progress shows there too
// ("Fetching a clip… 0:12 of 0:30", a line for each of up to three, then
// "and N more", until the call is answered); and both reach the page as
// events:
//   tools-progress  {tool, received, total|null, step, steps}, at most about
//                   5 a second, then {done: true} or {error: message}; a
//                   document that starts listening while a pass runs, or
//                   after one failed, first hears the latest of these (a
//                   pass that connects and has no figure yet: its step at
//                   0 bytes; after Try again: the new pass, never the failure)
//   clip-progress   {videoId, attempt, bytes, url, start, end, stage, and
//                   from the download on done and total}, when a stage
//                   begins and about twice a second during the download, to
//                   the calling document only; a document that starts
//                   listening first hears the latest figure of each of its
//                   running calls
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/handle.hpp"
#include "clips/clip_progress.hpp"

namespace vorn::shell {

// Starts relaying to `main_window` and its page; a Try again runs a new
// pass with `app`. Once, before the first pass.
void relay_progress(GtkWindow* main_window, const AppHandle& app);

// What a screen reader says of a figure: "Downloading video tools, 2 of 3:
// deno, 40 percent" ("…, 0.3 megabytes" of an unknown size, "…, starting"
// before any figure; "…, connecting to <host>" when `host` is given).
std::string tools_progress_words(const std::string& tool, std::size_t step, std::size_t steps,
                                 std::uint64_t received, std::optional<std::uint64_t> total, const std::string& host);

// "Fetching a clip… 0:12 of 0:30": the seconds of the section fetched and
// its length, each in whole seconds.
std::string clip_bar_text(double done, double total);

// A clip figure as the page hears it: done and total only once the download
// has begun.
nlohmann::json clip_progress_payload(const ClipProgress& progress);

// "Downloading video tools (2 of 3: deno)… 0.3 of 6.8 MB": figures under
// 10 MB keep one decimal, and an unknown size leaves out "of …".
std::string tools_progress_text(const std::string& tool, std::size_t step, std::size_t steps, std::uint64_t received,
                                std::optional<std::uint64_t> total);

}  // namespace vorn::shell
