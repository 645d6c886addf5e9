// The per-process descriptor limit. vorn holds a few descriptors for every
// pending call (sockets, resolver pipes, pidfds), so it raises its own soft
// limit to the hard one at start; the programs it starts get back the soft
// limit that vorn itself was given, since they expect the usual one.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace vorn {

// Raises the soft RLIMIT_NOFILE to the hard limit, once; remembers the
// soft limit that the process started with. Call it before any thread runs.
void raise_descriptor_limit();

// The RLIMIT_NOFILE that the process started with, when
// raise_descriptor_limit changed it; none when it left it as it was.
std::optional<struct rlimit> original_descriptor_limit();

}  // namespace vorn
