/*
 * Builds a throwaway home directory and starts a program in it with a recording script as its
 * desktop's default application. The script, its desktop entry, the scheme associations and the
 * download directory are all written before the program is spawned, so they are in place when it
 * first looks. Addresses then collect in a file that the tests read back.
 */
#include "test_desktop.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vorn_process.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

TempHome::TempHome() {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "vorn-window-XXXXXX").string();
  root = ::mkdtemp(pattern.data());
}

TempHome::~TempHome() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ignored);
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // permissions change.
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  // A file that can't be opened reads as an empty string.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path opened_file(const TempHome& home) { return home.root / "opened.txt"; }

pid_t start_vorn_on_test_desktop(const char* program, const TempHome& home) {
  const fs::path h = home.root / "home";
  fs::create_directories(h / "Downloads");
  const fs::path opener = home.root / "opener.sh";
  // The script appends, so the file first appears with the first address and keeps them in order
  // of arrival.
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file(home).string() + "'\n", fs::perms::owner_all);
  // Besides web and mail addresses, the schemes that must never reach the
  // desktop: if one did, it would be written down too.
  std::string mime_types, defaults;
  for (const char* scheme : {"http", "https", "mailto", "javascript", "data", "blob", "file", "about", "vorn",
                             "vorn-ipc", "vorntest-unknown"}) {
    mime_types += std::string("x-scheme-handler/") + scheme + ";";
    defaults += std::string("x-scheme-handler/") + scheme + "=vorn-test-opener.desktop\n";
  }
  write_file(h / ".local/share/applications/vorn-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + opener.string() + " %u\nMimeType=" +
                 mime_types + "text/html;\n");
  write_file(h / ".config/mimeapps.list",
             "[Default Applications]\n" + defaults + "text/html=vorn-test-opener.desktop\n");
  write_file(h / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

  // The files above sit at the default places under HOME, which count only while XDG_DATA_HOME and
  // XDG_CONFIG_HOME don't point elsewhere.
  return spawn_vorn(program, {{"HOME", h.string()},
                              {"XDG_DATA_HOME", std::nullopt},
                              {"XDG_CONFIG_HOME", std::nullopt},
                              {"XDG_CACHE_HOME", std::nullopt},
                              {"XDG_STATE_HOME", std::nullopt}});
}

}  // namespace vorn::test
