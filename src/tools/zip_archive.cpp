#include "tools/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <zip.h>

namespace vorn {
namespace {

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// A zip_error_t that is always finished.
struct ZipError {
  zip_error_t error;
  explicit ZipError(int code) { zip_error_init_with_code(&error, code); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  // Returns a copy because the message belongs to `error` and may go with it in the destructor.
  std::string text() { return zip_error_strerror(&error); }
};

constexpr std::size_t piece_size = 256 * 1024;

}  // namespace

void ZipArchiveDiscard::operator()(zip* archive) const { zip_discard(archive); }

Result<ZipArchive> open_zip_archive(int fd) {
  // The duplicate shares its file offset with `fd`, so reading the archive can move the caller's
  // position.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(ZipError(ZIP_ER_OPEN).text());
  int code = ZIP_ER_OK;
  ZipArchive archive(zip_fdopen(own, 0, &code));
  if (!archive) {
    ::close(own);  // still ours when opening failed
    return std::unexpected(ZipError(code).text());
  }
  return archive;  // the archive closes its descriptor when discarded
}

std::expected<void, ZipMemberError> read_zip_member(zip* archive, const std::string& name,
                                                    const std::function<void(std::span<const char>)>& sink) {
  using Stage = ZipMemberError::Stage;
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(ZipMemberError{Stage::open, zip_strerror(archive)});
  zip_stat_t stated;
  zip_stat_init(&stated);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stated) != 0) {
    return std::unexpected(ZipMemberError{Stage::open, zip_strerror(archive)});
  }
  // libzip reads an entry's local header only at its first read. A raw read
  // of one byte (nothing decompressed, no CRC-32) reaches it, so that damage
  // there counts as a failure to open the entry, not to read its content.
  {
    ZipFile raw(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED));
    if (!raw) return std::unexpected(ZipMemberError{Stage::open, zip_strerror(archive)});
    char first;
    if (zip_fread(raw.get(), &first, 1) < 0) {
      return std::unexpected(ZipMemberError{Stage::open, zip_file_strerror(raw.get())});
    }
  }
  ZipFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::unexpected(ZipMemberError{Stage::open, zip_strerror(archive)});
  std::vector<char> piece(piece_size);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    if (got < 0) return std::unexpected(ZipMemberError{Stage::read, zip_file_strerror(file.get())});
    if (got == 0) break;
    total += static_cast<zip_uint64_t>(got);
    sink(std::span<const char>(piece.data(), static_cast<std::size_t>(got)));
  }
  // libzip reads a member whose compressed size is 0 as empty, without the
  // CRC-32 check at its end: that member must then also be stated empty,
  // with the CRC-32 of nothing, which is 0.
  if (total == 0 && (stated.valid & ZIP_STAT_CRC) && stated.crc != 0) {
    return std::unexpected(ZipMemberError{Stage::read, ZipError(ZIP_ER_CRC).text()});
  }
  if ((stated.valid & ZIP_STAT_SIZE) && total != stated.size) {
    return std::unexpected(ZipMemberError{Stage::read, ZipError(ZIP_ER_INCONS).text()});
  }
  return {};
}

}  // namespace vorn
