// The two shapes every fallible operation in vorn has: a value or a message
// for the user, and a coroutine that yields one.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

namespace vorn {

template <class T>
using Result = std::expected<T, std::string>;

template <class T>
using Task = asio::awaitable<T>;

// A Result<void> success, for readability at return sites.
inline Result<void> ok() { return {}; }

}  // namespace vorn
