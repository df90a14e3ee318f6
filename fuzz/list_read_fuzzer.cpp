// The -F list reader on arbitrary bytes through a memory stream: lines of any
// length and any mix of LF, CR LF and CR, NUL bytes included.
#include <stdio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/command_line.h"
#include "driver/file_list.h"

namespace {

// fmemopen refuses an empty buffer on some C libraries; one spare byte it
// never reads keeps the empty input covered.
std::FILE* open_bytes(const std::uint8_t* data, std::size_t size, std::uint8_t* copy) {
  if (size > 0) std::memcpy(copy, data, size);
  return ::fmemopen(copy, size > 0 ? size : 1, "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fmemopen takes a writable buffer even for reading.
  std::uint8_t* copy = static_cast<std::uint8_t*>(std::malloc(size + 1));
  if (copy == nullptr) return 0;

  if (std::FILE* stream = open_bytes(data, size, copy)) {
    std::array<char, morvet::list_line_capacity> buffer {};
    std::size_t lines = 0;
    for (int stored; (stored = morvet::read_list_line(stream, buffer)) != -1; ++lines) {
      if (stored < 0 || static_cast<std::size_t>(stored) >= buffer.size() || buffer[stored] != '\0') std::abort();
      if (lines > size) std::abort();  // every line but an empty last one costs a byte
    }
    std::fclose(stream);
  }

  if (std::FILE* stream = open_bytes(data, size, copy)) {
    morvet::FileSet files;
    morvet::read_list_entries(stream, files);
    for (const std::string& entry : files)
      if (entry.empty() || entry.size() >= morvet::list_line_capacity || entry.find('\\') != std::string::npos ||
          entry.find('\0') != std::string::npos)
        std::abort();
    std::fclose(stream);
  }
  std::free(copy);
  return 0;
}
