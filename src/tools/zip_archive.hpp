// Reading members out of a ZIP archive held in memory (libzip). Error texts
// are libzip's own, passed on unchanged.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

struct zip;

namespace vorn {

struct ZipArchiveDiscard {
  void operator()(zip* archive) const;
};
// An open archive; it reads from the caller's bytes, which must outlive it.
using ZipArchive = std::unique_ptr<zip, ZipArchiveDiscard>;

// Opens the archive and reads its central directory.
Result<ZipArchive> open_zip_archive(std::string_view bytes);

// Why a member could not be had: it could not be found or opened (missing,
// encrypted, unsupported compression, damaged header), or reading its
// content failed (including a CRC-32 mismatch at its end).
struct ZipMemberError {
  enum class Stage { open, read } stage;
  std::string text;
};

// The whole content of the entry whose raw name equals `name` exactly.
std::expected<std::string, ZipMemberError> read_zip_member(zip* archive, const std::string& name);

}  // namespace vorn
