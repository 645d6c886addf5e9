// A home and desktop for the real vorn in window tests: a private
// directory, and a default application that writes down each address that
// vorn hands to the desktop.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vorn::test {

// A private temporary directory, removed with everything in it.
struct TempHome {
  std::filesystem::path root;
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
};

void write_file(const std::filesystem::path& path, const std::string& text,
                std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
std::string read_file(const std::filesystem::path& path);

// Addresses the test desktop's default application wrote down, one a line.
std::filesystem::path opened_file(const TempHome& home);

// Starts `program` with its home in `home` (a download directory
// configured) and a desktop whose default application, for web and mail
// addresses and for every other scheme a page might try, writes down the
// address it was given (opened_file).
pid_t start_vorn_on_test_desktop(const char* program, const TempHome& home);

}  // namespace vorn::test
