// Batches: the -F list from a file or standard input, and the filters.
#pragma once

#include <array>
#include <cstdio>
#include <vector>

#include "driver/command_line.h"

namespace morvet {

inline constexpr std::size_t list_line_capacity = 1024;

// One line of the list: LF, CR LF, a lone CR and a NUL each end a line; at most
// 1023 bytes are kept and the rest of a longer line is skipped. Returns the
// bytes stored, or -1 when the input ended before any byte of a line.
int read_list_line(std::FILE* stream, std::array<char, list_line_capacity>& buffer);

// Appends one entry per non-blank line of the stream, padding trimmed and
// backslashes turned into '/'.
void read_list_entries(std::FILE* stream, FileSet& files);

// Appends one entry per non-blank line of every list the settings name, in
// order, closing each stream; standard input is read once however often it
// is named. False after printing why a list cannot be read.
bool read_file_lists(const RunSettings& settings, FileSet& files);

// The list entries and count (when a list was read) and the filter line.
void report_file_set(const RunSettings& settings, const FileSet& files);

// Which entries the include and exclude expressions let through, in order.
// An entry the matcher gives up on is reported, left out, and sets `failed`.
std::vector<bool> select_entries(const CommandLine& line, bool& failed);

}  // namespace morvet
