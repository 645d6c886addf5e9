// The default window icon: a 32x32 RGBA image compiled into the program.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/glib_handles.hpp"

namespace vorn::shell {

// Empty only if the embedded image won't decode.
GRef<GdkPixbuf> window_icon();

}  // namespace vorn::shell
