/*
 * Decodes the embedded PNG afresh on each call and caches nothing.
 */
#include "shell/window/window_icon.hpp"

namespace vorn::shell {
namespace {

constexpr unsigned char window_icon_png[] = {
#include "shell/window_icon_png.inc"
};

}  // namespace

GRef<GdkPixbuf> window_icon() {
  auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  const bool written = gdk_pixbuf_loader_write(loader.get(), window_icon_png, sizeof window_icon_png, nullptr);
  // Runs even after a failed write, because a loader must be closed before its last reference
  // goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return {};
  // The loader owns this pixbuf, so the result needs its own reference to outlive it.
  return GRef<GdkPixbuf>::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace vorn::shell
