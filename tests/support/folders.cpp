/*
 * Gives file-writing tests a scratch folder, ways to read and list what a run left there, and a
 * small mounted file system that can be filled up. Both classes tie clean-up to their destructors,
 * so a test that stops early still leaves nothing of the scratch folder in the normal case. A
 * SmallFileSystem mounted over a TemporaryFolder must be declared after it, so that the unmount
 * runs before the folder is removed. Listings are sorted because directory iteration has no
 * specified order, which lets tests compare them directly.
 */
#include "support/folders.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace morvet::test_support {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The pattern has to be a modifiable string, since mkdtemp
  // replaces the X's in place and the result is read back from it.
  std::string pattern = (tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string("/tmp")) +
                        "/morvet-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = fs::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TemporaryFolder::file(std::string_view name) const { return (path_ / name).string(); }

std::string TemporaryFolder::put(std::string_view name, std::string_view bytes) const {
  const std::string path = file(name);
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // path is returned.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> paths_below(const fs::path& folder, Below kind) {
  std::vector<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const bool wanted = kind == Below::regular_files ? entry.is_regular_file() : !entry.is_directory();
    if (wanted) paths.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> folder_snapshot(const fs::path& folder) {
  std::vector<std::string> lines;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(item.path(), folder).string();
    std::ostringstream line;
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as a folder.
    if (item.is_symlink()) {
      line << "link " << name << " -> " << fs::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      line << "dir " << name;
    } else {
      const std::string bytes = read_text(item.path());
      std::uint64_t digest = 14695981039346656037ull;
      // The cast stops a signed char from being sign-extended, which would flip the digest's upper
      // bits for bytes from 0x80 up.
      for (const char byte : bytes) digest = (digest ^ static_cast<std::uint8_t>(byte)) * 1099511628211ull;
      line << "file " << name << " " << bytes.size() << " " << std::hex << digest;
    }
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

SmallFileSystem::SmallFileSystem(std::filesystem::path folder, const char* size) : folder_(std::move(folder)) {
  if (::geteuid() != 0) return;
  const std::string command =
      "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + folder_.string() + "' 2>/dev/null";
  mounted_ = std::system(command.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // A mount left behind outlives the test's scratch folder; say so loudly.
  if (mounted_ && std::system(("umount '" + folder_.string() + "'").c_str()) != 0)
    std::fprintf(stderr, "could not unmount the small file system at %s\n", folder_.c_str());
}

// The first assertion returns before the unsigned subtraction could wrap. With 65536 bytes
// available and room 4096, the filler takes 61440. The stream closes within its statement, so the
// second query sees the finished file.
void SmallFileSystem::leave_room(std::uintmax_t room) const {
  const std::uintmax_t available = std::filesystem::space(folder_).available;
  ASSERT_GE(available, room);
  std::ofstream(folder_ / "filler", std::ios::binary) << std::string(available - room, '\x5a');
  ASSERT_EQ(std::filesystem::space(folder_).available, room);
}

}  // namespace morvet::test_support
