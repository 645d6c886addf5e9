// The messages between the bridge's two halves: the web-process extension,
// which gives each frame `window.vorn`, and the program, which decides and
// answers. Shared by both, so the names and GVariant shapes can't drift.
#pragma once

#include <cstddef>

namespace vorn::shell::bridge_protocol {

// Extension → program: one call. (origin, command, body, frame, document):
// the calling frame's origin as the engine computes it ("null" when opaque),
// the command name on its own, so that the access decision reads nothing
// else, the call as the page API wrote it: {"cmd": name, "args": value} or
// {"cmd": name, "bytes": base64}, and which document made it: the frame's id
// and the serial of the document it shows, unique in the web process.
inline constexpr const char* invoke_message = "vorn.invoke";
inline constexpr const char* invoke_format = "(ssstt)";

// Extension → program, no reply: a document is gone (its frame shows another,
// or the frame itself went). (frame, document).
inline constexpr const char* document_gone_message = "vorn.document-gone";
inline constexpr const char* document_gone_format = "(tt)";

// The largest call body that travels: far above any real call. The
// extension refuses a bigger one in the web process, with the text below.
inline constexpr std::size_t max_call_bytes = std::size_t{64} << 20;
inline constexpr const char* unreadable_call = "The call couldn't be read.";

// Program → extension, the reply to one call: (fulfilled, JSON text of the
// value or of the rejection string).
inline constexpr const char* answer_message = "vorn.answer";
inline constexpr const char* answer_format = "(bs)";

// Program → extension: an event for the page's listeners, (event name,
// JSON text of the payload).
inline constexpr const char* event_message = "vorn.event";
inline constexpr const char* event_format = "(ss)";

// Program → extension: an event for one document only, (frame, document,
// event name, JSON text of the payload). It reaches that document if its
// frame still shows it and a listen call of it was accepted.
inline constexpr const char* document_event_message = "vorn.document-event";
inline constexpr const char* document_event_format = "(ttss)";

// Extension → program, once per web process as the extension starts, to the
// context rather than a page: (the text of the process's own
// /proc/self/mountinfo), at most max_mount_table_bytes. No page script is
// involved or can reach it.
inline constexpr const char* mount_table_message = "vorn.mount-table";
inline constexpr const char* mount_table_format = "(s)";
inline constexpr std::size_t max_mount_table_bytes = std::size_t{1} << 20;

}  // namespace vorn::shell::bridge_protocol
