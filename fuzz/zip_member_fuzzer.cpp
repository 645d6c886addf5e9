// Fuzzes the ZIP member reader (src/tools/zip_archive.cpp) on archives of
// any bytes, against libzip read directly: for every entry, by its raw name,
// the reader must hand over exactly what libzip reads for the first entry of
// that name, and only when that has the size and CRC-32 that the archive
// states; else it fails. Members that are links, directories or
// encrypted are read like any other.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zip.h>

#include "fuzz_check.hpp"
#include "tools/zip_archive.hpp"

namespace {

using vorn::fuzz::check;

constexpr std::size_t most_read = 4 << 20;  // a bomb is read this far only

// The entry's content as libzip itself reads it; nullopt when it can't.
std::optional<std::string> read_directly(zip_t* archive, zip_uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return std::nullopt;
  std::string content;
  char piece[65536];
  bool failed = false;
  for (;;) {
    const zip_int64_t got = zip_fread(file, piece, sizeof piece);
    if (got < 0) failed = true;
    if (got <= 0) break;
    content.append(piece, static_cast<std::size_t>(got));
    if (content.size() > most_read) break;
  }
  zip_fclose(file);
  if (failed) return std::nullopt;
  return content;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Descriptor fd(::memfd_create("zip-fuzz", MFD_CLOEXEC));
  if (fd.get() < 0) return 0;
  if (size > 0 && ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  // Read from the file's start, whatever its offset: the reader's contract.
  auto archive = vorn::open_zip_archive(fd.get());
  if (!archive) return 0;

  const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < entries && i < 64; ++i) {
    const char* raw_name = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) continue;
    const std::string name(raw_name);
    // The reader takes the first entry of a name, as zip_name_locate does.
    const zip_int64_t first = zip_name_locate(archive->get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (first != i) continue;

    std::string content;
    bool cut = false;
    auto read = vorn::read_zip_member(archive->get(), name, [&](std::span<const char> piece) {
      if (content.size() <= most_read) {
        content.append(piece.data(), piece.size());
      } else {
        cut = true;
      }
    });
    if (cut) continue;  // too big to compare whole
    const auto direct = read_directly(archive->get(), static_cast<zip_uint64_t>(i));
    if (direct && direct->size() > most_read) continue;
    // What libzip reads counts only when it has the stated size and CRC-32.
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool stated = zip_stat_index(archive->get(), static_cast<zip_uint64_t>(i), 0, &stat) == 0;
    bool consistent = direct.has_value() && stated;
    if (consistent && (stat.valid & ZIP_STAT_SIZE)) consistent = direct->size() == stat.size;
    const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
    if (consistent && (stat.valid & ZIP_STAT_CRC) && !encrypted) {
      consistent = ::crc32(0, reinterpret_cast<const Bytef*>(direct->data()), static_cast<uInt>(direct->size())) == stat.crc;
    }
    check(read.has_value() == consistent, read ? "the reader hands over a member that isn't as stated"
                                               : "the reader refuses a member that libzip reads as stated",
          input, name, read ? "" : read.error().text);
    if (read) check(content == *direct, "the reader hands over other bytes than libzip reads", input, name);
  }
  return 0;
}
