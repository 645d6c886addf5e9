// Writes the ZIP member fuzzer's seed corpus: archives like those the tool
// installation tests build (stored and deflated members, names that only
// resemble the wanted one, an encrypted member, an unknown compression
// method, a damaged local header, a flipped content byte), plus a member
// that is a symbolic link, an empty one and a ZIP64 one. libzip writes
// them, as in the tests. Usage: make_zip_corpus OUT_DIR
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zip.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name, content;
  bool deflate = true, encrypted = false, link = false, zip64 = false;
};

std::string make_zip(const fs::path& scratch, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return {};
  for (const Entry& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) continue;
    zip_set_file_compression(archive, index, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.encrypted) zip_file_set_encryption(archive, index, ZIP_EM_AES_256, "password");
    if (e.link) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    if (e.zip64) zip_file_extra_field_set(archive, index, 0x0001, ZIP_EXTRA_FIELD_NEW, nullptr, 0, ZIP_FL_LOCAL);
  }
  zip_close(archive);
  std::ifstream in(scratch, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path scratch = out / ".scratch.zip";
  const std::string program = "#!/bin/sh\necho fake tool\n";
  const std::string long_program(70000, 'x');
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"stored", make_zip(scratch, {{"ffmpeg", program, false}})},
      {"deflated", make_zip(scratch, {{"deno", program}})},
      {"look-alike-names", make_zip(scratch, {{"bin/deno", program}, {"Deno", program}, {"deno/", ""}})},
      {"encrypted", make_zip(scratch, {{"deno", program, true, true}})},
      {"link", make_zip(scratch, {{"ffmpeg", "/usr/bin/ffmpeg", false, false, true}})},
      {"empty-member", make_zip(scratch, {{"empty", "", false}})},
      {"large-deflated", make_zip(scratch, {{"ffmpeg", long_program}})},
      {"two-members", make_zip(scratch, {{"ffmpeg", program}, {"deno", program, false}})},
      {"zip64-field", make_zip(scratch, {{"deno", program, false, false, false, true}})},
  };
  // Damage as the installation tests do it.
  std::string method = make_zip(scratch, {{"ffmpeg", program}});
  if (method.size() > 9) method[8] = 97;  // local header's compression method
  seeds.emplace_back("unknown-method", method);
  std::string header = make_zip(scratch, {{"ffmpeg", program}});
  if (header.size() > 27) header[26] = header[27] = '\xff';  // name length past the end
  seeds.emplace_back("name-length", header);
  std::string flipped = make_zip(scratch, {{"ffmpeg", program, false}});
  if (auto at = flipped.find("fake tool"); at != std::string::npos) flipped[at] ^= 1;
  seeds.emplace_back("crc-mismatch", flipped);
  seeds.emplace_back("not-a-zip", "this is not a zip archive");
  fs::remove(scratch);
  // The fuzzer reads an archive after a first byte that is even.
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(out / name, std::ios::binary) << '\0' << bytes;
  }
  std::printf("%zu seeds in %s\n", seeds.size(), out.c_str());
  return 0;
}
