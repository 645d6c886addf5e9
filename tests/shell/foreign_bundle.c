/* A module that the engine must never load into vorn's web process: it
   writes down that it was loaded (where VORN_TEST_FOREIGN_BUNDLE_MARKER
   says) and offers nothing else. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void note_loaded(void) {
  const char* marker = getenv("VORN_TEST_FOREIGN_BUNDLE_MARKER");
  if (!marker) return;
  int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    (void)!write(fd, "loaded\n", 7);
    close(fd);
  }
}
