// The tools room: vorn's private, pinned copies of yt-dlp, ffmpeg and deno.
//   tool_set.hpp      the pinned set, the pins text, ToolPaths, the tools directory
//   root_certs.hpp    the built-in root certificates and the cacert.pem bundle
//   install.hpp       ensure_tools: check, download, verify, install
//   progress.hpp      what an installation pass reports to those who watch it
//   tool_process.hpp  tool_command (PATH, SSL_CERT_FILE), ytdlp_environment (the
//                     desktop's proxy), run_tool (a failed start is told on
//                     standard error) and yt-dlp's self-update
//   prune.hpp         removing old files from a directory
// digest.hpp and zip_archive.hpp are the room's own helpers.
#pragma once

#include "tools/install.hpp"
#include "tools/progress.hpp"
#include "tools/prune.hpp"
#include "tools/root_certs.hpp"
#include "tools/tool_process.hpp"
#include "tools/tool_set.hpp"
