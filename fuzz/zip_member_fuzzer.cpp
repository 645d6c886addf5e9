// Fuzzes the ZIP member reader (src/tools/zip_archive.cpp) on crafted
// archives, against libzip read directly. The first byte picks the archive:
// even, the rest of the input as it is; odd, an archive that libzip writes
// from the input (up to four members with names, contents, stored or
// deflated, some of them links), with up to four of its bytes then
// overwritten, so that sizes, CRCs and names disagree in ways a byte-level
// mutation rarely reaches. Then for every entry, by its raw name,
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
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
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

// An archive that libzip writes in memory from the fuzzer's choices, then
// damaged at a few places; empty when libzip refuses what was asked.
std::string crafted_archive(FuzzedDataProvider& choices) {
  struct Member {
    std::string name, content;
    bool deflate, link;
  };
  std::vector<Member> members(choices.ConsumeIntegralInRange<int>(1, 4));
  for (auto& m : members) {
    m.name = choices.ConsumeRandomLengthString(24);
    m.content = choices.ConsumeRandomLengthString(600);
    m.deflate = choices.ConsumeBool();
    m.link = choices.ConsumeBool();
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (!buffer) return {};
  zip_source_keep(buffer);
  std::string bytes;
  if (zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr)) {
    for (const auto& m : members) {
      zip_source_t* content = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
      const zip_int64_t index = content ? zip_file_add(archive, m.name.c_str(), content, ZIP_FL_ENC_RAW) : -1;
      if (index < 0) {
        zip_source_free(content);
        continue;
      }
      zip_set_file_compression(archive, index, m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      if (m.link) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
    if (zip_close(archive) != 0) zip_discard(archive);
  }
  zip_stat_t stat;
  if (zip_source_stat(buffer, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && zip_source_open(buffer) == 0) {
    bytes.resize(stat.size);
    if (zip_source_read(buffer, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) bytes.clear();
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  for (int damage = choices.ConsumeIntegralInRange<int>(0, 4); damage > 0 && !bytes.empty(); --damage) {
    const auto at = choices.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
    bytes[at] = static_cast<char>(choices.ConsumeIntegral<std::uint8_t>());
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string archive_bytes;
  if (data[0] & 1) {
    FuzzedDataProvider choices(data + 1, size - 1);
    archive_bytes = crafted_archive(choices);
  } else {
    archive_bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  const std::string_view input(archive_bytes);
  const Descriptor fd(::memfd_create("zip-fuzz", MFD_CLOEXEC));
  if (fd.get() < 0) return 0;
  if (!input.empty() && ::write(fd.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) return 0;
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
