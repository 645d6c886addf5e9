#include "tools/zip_archive.hpp"

#include <array>

#include <zip.h>

namespace vorn {
namespace {

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

// A zip_error_t that is always finished.
struct ZipError {
  zip_error_t error;
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  std::string text() { return zip_error_strerror(&error); }
};

}  // namespace

void ZipArchiveDiscard::operator()(zip* archive) const { zip_discard(archive); }

Result<ZipArchive> open_zip_archive(std::string_view bytes) {
  ZipError error;
  ZipSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
  if (!source) return std::unexpected(error.text());
  ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error.error));
  if (!archive) return std::unexpected(error.text());  // the source is still ours
  source.release();  // the archive owns it now
  return archive;
}

std::expected<std::string, ZipMemberError> read_zip_member(zip* archive, const std::string& name) {
  using Stage = ZipMemberError::Stage;
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(ZipMemberError{Stage::open, zip_strerror(archive)});
  ZipFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::unexpected(ZipMemberError{Stage::open, zip_strerror(archive)});

  // The central directory's size only sizes the buffer; the content is read
  // until libzip reports its end, which is where it checks the CRC-32.
  std::string content;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
    content.resize(static_cast<std::size_t>(stat.size));
  }
  // Whatever comes beyond the stated size goes through a small buffer, so a
  // correct size never makes the content's buffer grow.
  std::array<char, 64 * 1024> overflow;
  std::size_t filled = 0;
  for (;;) {
    const bool in_place = filled < content.size();
    char* into = in_place ? content.data() + filled : overflow.data();
    const std::size_t room = in_place ? content.size() - filled : overflow.size();
    const zip_int64_t got = zip_fread(file.get(), into, room);
    if (got < 0) return std::unexpected(ZipMemberError{Stage::read, zip_file_strerror(file.get())});
    if (got == 0) break;
    if (!in_place) content.append(overflow.data(), static_cast<std::size_t>(got));
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

}  // namespace vorn
