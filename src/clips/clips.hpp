// The clips room: the three commands the service's page calls, and what
// they share.
//   commands.hpp    yt_window, yt_page, upload_window as the bridge calls them
//   clip_dir.hpp    the clip directory under the cache directory
//   video_info.hpp  the cached yt-dlp description of a video, one probe at a time per video
//   download.hpp    the clip download: section checks, attempts, yt-dlp's command line
//   clip_progress.hpp a running download's stage, bytes and seconds, for those who watch
//   yt_page.hpp     the watch-page request and the background warm-up
//   upload.hpp      the upload checks and the streamed PUT
//   ytdlp_error.hpp yt-dlp's standard error as one line for the page
//   utf8.hpp        repairing text that isn't valid UTF-8
// startup_maintenance.hpp prunes the clip directory at start.
#pragma once

#include "clips/clip_dir.hpp"
#include "clips/clip_progress.hpp"
#include "clips/commands.hpp"
#include "clips/download.hpp"
#include "clips/upload.hpp"
#include "clips/video_info.hpp"
#include "clips/yt_page.hpp"
#include "clips/ytdlp_error.hpp"
