/*
 * Grabs a rectangle of the X root window as 8-bit RGB, saves a grab as a PPM, and rates two
 * colours by contrast. A grab decodes raw pixels through the image's own channel masks, so no
 * fixed pixel layout is assumed. Contrast undoes the sRGB curve per channel, then weighs the
 * channels into one luminance.
 */
#include "screen_pixels.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <memory>

namespace vorn::test {
namespace {

// One channel of a pixel value under `mask`, scaled to 0–255.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // countr_zero of 0 gives the full bit width, and shifting by that much is undefined.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long max = mask >> shift;
  // Multiplying first keeps the precision: under mask 0xF800 a field of 16 gives 16 * 255 / 31 =
  // 131, while 16 / 31 would already be 0.
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

double linear(std::uint8_t value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const Rgb& colour) {
  return 0.2126 * linear(colour[0]) + 0.7152 * linear(colour[1]) + 0.0722 * linear(colour[2]);
}

}  // namespace

std::optional<ScreenPixels> grab_screen(const ScreenArea& area) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display || area.width <= 0 || area.height <= 0) return std::nullopt;
  XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), area.x, area.y,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  ScreenPixels pixels{.width = area.width, .height = area.height};
  pixels.rgb.reserve(static_cast<std::size_t>(area.width) * area.height);
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      pixels.rgb.push_back(
          {channel(pixel, image->red_mask), channel(pixel, image->green_mask), channel(pixel, image->blue_mask)});
    }
  }
  // The display's smart pointer doesn't own the image, so it is freed by hand.
  XDestroyImage(image);
  return pixels;
}

bool save_ppm(const ScreenPixels& pixels, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << pixels.width << ' ' << pixels.height << "\n255\n";
  for (const Rgb& colour : pixels.rgb) out.write(reinterpret_cast<const char*>(colour.data()), 3);
  return static_cast<bool>(out);
}

double contrast_ratio(const Rgb& a, const Rgb& b) {
  const double la = luminance(a), lb = luminance(b);
  // The 0.05 keeps the divisor above zero: black and white give 1.05 / 0.05 = 21, in either order.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace vorn::test
