// Telling a transfer that failed for want of a descriptor from one that
// failed on the network. Out of descriptors, curl reports the name lookup
// ("Could not resolve host", "getaddrinfo() thread failed to start") or the
// connection as the failure, which would send the user looking for a
// network fault; these checks let the transfer say what ran out instead.
#pragma once

#include <chrono>
#include <string>

namespace vorn::net_detail {

// Descriptors one transfer may hold at once: curl's wake-up pair, the name
// lookup's pair and what the lookup opens itself, and up to two sockets
// while both address families are tried.
inline constexpr int descriptors_per_transfer = 8;
// What a name lookup needs beyond what the transfer already holds.
inline constexpr int descriptors_per_lookup = 4;

// Whether `wanted` more descriptors can be opened now. Gives 0 when they
// can, else the error that stopped it (EMFILE: this process's limit;
// ENFILE: the system's), which is also remembered as seen now.
int descriptor_shortage(int wanted);

// Remembers that opening a descriptor failed with `error` (EMFILE, ENFILE)
// just now; other errors are ignored.
void note_descriptor_error(int error);

// Whether any shortage was seen at or after `since`. A transfer that failed
// in a way a shortage explains, while others found none left, is counted as
// one of them: the lookup's own failure can't be told apart from inside.
bool descriptor_shortage_seen_since(std::chrono::steady_clock::time_point since);

// The detail for the error text: "too many open files: vorn has no
// descriptor left for this request".
std::string descriptor_shortage_text(int error);

}  // namespace vorn::net_detail
