// Reading members out of a ZIP archive held in a file (libzip), streamed, so
// that neither the archive nor a member is ever held whole in memory. Error
// texts are libzip's own, passed on unchanged.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "runtime/result.hpp"

struct zip;

namespace vorn {

struct ZipArchiveDiscard {
  void operator()(zip* archive) const;
};
using ZipArchive = std::unique_ptr<zip, ZipArchiveDiscard>;

// Opens the archive in the file behind `fd`, read from the file's start, and
// reads its central directory. The archive reads through a descriptor of its
// own; `fd` stays the caller's.
Result<ZipArchive> open_zip_archive(int fd);

// Why a member could not be had: it could not be found or opened (missing,
// encrypted, unsupported compression, damaged header), or reading its
// content failed (including a CRC-32 mismatch at its end).
struct ZipMemberError {
  enum class Stage { open, read } stage;
  std::string text;
};

// Hands the content of the entry whose raw name equals `name` exactly to
// `sink`, piece by piece, to its end, where libzip checks the CRC-32.
std::expected<void, ZipMemberError> read_zip_member(zip* archive, const std::string& name,
                                                    const std::function<void(std::span<const char>)>& sink);

}  // namespace vorn
