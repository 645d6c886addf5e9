/*
 * Works out the path a download is saved to in three steps that place_download joins: a directory,
 * a file name, then a numbered variant while that path is taken. The proposed name passes through
 * lossy_utf8 first, so odd bytes in it can't make the result invalid UTF-8. Nothing here creates a
 * file or remembers a path: the caller passes in the paths it has handed out, and must add the new
 * one before it asks again.
 */
#include "shell/window/downloads.hpp"

#include <sys/stat.h>

#include "url/url.hpp"

namespace vorn::shell {
namespace fs = std::filesystem;

std::string lossy_utf8(std::string_view bytes) {
  // Decodes after the WHATWG Encoding rules: a maximal invalid subpart
  // becomes one U+FFFD.
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t needed = 0;
    // Bounds for the next continuation byte. The lead narrows them for the first one only: E0 and
    // F0 rule out overlong forms, ED the surrogates, F4 anything above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // A stray continuation byte, or a lead that no valid sequence has (C0, C1, F5 and up), is
      // replaced on its own.
      text += replacement;
      ++i;
      continue;
    }
    std::size_t seen = 1;
    bool valid = true;
    for (; seen <= needed; ++seen) {
      if (i + seen >= bytes.size()) {
        valid = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[i + seen]);
      if (c < lower || c > upper) {
        valid = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    if (valid) {
      text.append(bytes.substr(i, needed + 1));
      i += needed + 1;
    } else {
      text += replacement;
      // The byte that didn't fit is read again as a possible lead: E2 82 41 gives one U+FFFD, then
      // "A".
      i += seen;  // the lead and the continuation bytes that fitted
    }
  }
  return text;
}

std::string download_file_name(const fs::path& proposed, std::string_view source_url) {
  // Empty when the proposed path ends in a slash; the URL is tried then.
  const std::string proposed_name = lossy_utf8(proposed.filename().native());
  if (!proposed_name.empty() && proposed_name != "." && proposed_name != "..") return proposed_name;

  if (auto url = parse_url(source_url); url && !url->opaque_path && !url->path.empty()) {
    const std::string& segment = url->path.back();
    // The reader resolves dot segments already; "." and ".." never name a file.
    if (!segment.empty() && segment != "." && segment != "..") return segment;
  }
  return "vorn-clip.mp4";
}

fs::path download_directory(const Result<fs::path>& download_dir, const EnvLookup& env) {
  if (download_dir) return *download_dir;
  if (auto tmpdir = env("TMPDIR")) return fs::path(*tmpdir);
  return "/tmp";
}

namespace {

bool is_taken(const fs::path& path, const ReservedPaths& reserved) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 || reserved.contains(path);
}

}  // namespace

fs::path first_free_path(const fs::path& directory, const std::string& file_name, const ReservedPaths& reserved) {
  fs::path candidate = directory / file_name;
  if (!is_taken(candidate, reserved)) return candidate;
  // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (1).gz", and a name without a dot
  // gets the number at its end.
  const auto dot = file_name.rfind('.');
  const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : file_name.substr(dot);
  for (unsigned long long n = 1;; ++n) {
    candidate = directory / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!is_taken(candidate, reserved)) return candidate;
  }
}

fs::path place_download(const Result<fs::path>& download_dir, const EnvLookup& env, const fs::path& proposed,
                        std::string_view source_url, const ReservedPaths& reserved) {
  return first_free_path(download_directory(download_dir, env), download_file_name(proposed, source_url), reserved);
}

}  // namespace vorn::shell
