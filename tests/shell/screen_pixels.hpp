// What the screen shows, read back from the X server as a person would see
// it, and how well two colours on it read against each other.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "atspi_notice.hpp"

namespace vorn::test {

using Rgb = std::array<std::uint8_t, 3>;

struct ScreenPixels {
  int width = 0, height = 0;
  std::vector<Rgb> rgb;  // row by row
  const Rgb& at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

// The pixels of `area` of the X screen ($DISPLAY); nullopt when it can't be read.
std::optional<ScreenPixels> grab_screen(const ScreenArea& area);

// Writes the pixels as a binary PPM (for docs/screenshots, through `convert`).
bool save_ppm(const ScreenPixels& pixels, const std::filesystem::path& path);

// The contrast ratio of WCAG 2 between two sRGB colours: 1 (none) to 21.
double contrast_ratio(const Rgb& a, const Rgb& b);

}  // namespace vorn::test
