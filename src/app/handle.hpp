// The application handle: a cheap, copyable record through which commands,
// window rules and background tasks reach the runtime and the path resolver.
// Every holder keeps its own copy.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "app/paths.hpp"

namespace vorn {

struct AppHandle {
  asio::any_io_executor executor;            // the task pool that runs commands and background work
  std::shared_ptr<const PathResolver> paths;  // never null
};

}  // namespace vorn
