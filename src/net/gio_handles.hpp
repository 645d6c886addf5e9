// GLib's and GIO's objects that the net room holds, each owned by one RAII
// type; the room's code uses only these.
#pragma once

#include <memory>

#include <gio/gio.h>

namespace vorn::gio {

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct StrvDeleter {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SchemaDeleter {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};

template <class T>
using Object = std::unique_ptr<T, ObjectDeleter>;
using Strv = std::unique_ptr<gchar*, StrvDeleter>;
using Error = std::unique_ptr<GError, ErrorDeleter>;
using Schema = std::unique_ptr<GSettingsSchema, SchemaDeleter>;

}  // namespace vorn::gio
