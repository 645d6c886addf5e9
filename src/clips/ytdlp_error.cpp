/*
 * Reduces a tool's raw standard error to one bounded message. The bytes are repaired into an owned
 * string first, because the white-space table and the cut by scalars rely on valid UTF-8; views
 * into that string are then narrowed, and the result is copied out last.
 */
#include "clips/ytdlp_error.hpp"

#include <array>
#include <cstdint>

#include "clips/utf8.hpp"

namespace vorn {

namespace {

constexpr std::size_t max_detail_scalars = 200;

// The characters with the Unicode White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> white_space = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Removes at most one character per call; false, also for empty text, ends the loop in trim.
bool strip_white_front(std::string_view& text) {
  for (auto space : white_space) {
    if (text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
  }
  return false;
}

// Each entry begins with a lead or ASCII byte, so in valid UTF-8 a match is a whole character,
// never another one's tail.
bool strip_white_back(std::string_view& text) {
  for (auto space : white_space) {
    if (text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (strip_white_front(text)) {
  }
  while (strip_white_back(text)) {
  }
  return text;
}

// The first line holding "ERROR". Lines end at "\n"; a "\r" right before it
// belongs to the break.
std::string_view first_error_line(std::string_view text) {
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("ERROR") != std::string_view::npos) return line;
    // Tested after the search, so a last line without a line break still counts.
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string ytdlp_error_text(std::string_view stderr_bytes) {
  const std::string text = repair_utf8(stderr_bytes);
  std::string_view detail = first_error_line(text);
  if (detail.find("ERROR") == std::string_view::npos) {  // no line holds it
    detail = "yt-dlp couldn't download this video";
  }
  detail = trim(detail);
  while (detail.starts_with("ERROR:")) detail.remove_prefix(6);
  // Dropping the label exposes its space: "ERROR: Gone" became " Gone", now "Gone".
  detail = trim(detail);
  return "YouTube download failed: " + std::string(first_scalars(detail, max_detail_scalars));
}

}  // namespace vorn
