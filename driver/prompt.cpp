/*
 * Settles one existing output, first by what needs no console (a folder, the standing answer, a
 * stop request), then by a key read in a loop. The standing answer belongs to the caller, who must
 * pass the same one again for an earlier 'A', 's' or 'c' to count. A console that was opened is
 * closed at the single way out of the loop.
 */
#include "driver/prompt.h"

#include <cstdio>

#include "platform/termination.h"

namespace morvet {
namespace {

constexpr const char* overwrite_help =
    "\nY - Yes, overwrite this file - upper case mandatory\n"
    "n - No, skip this file\n"
    "A - All, overwrite all existing files without further notice - upper case mandatory\n"
    "s - Skip, all existing files will be skipped without further notice\n"
    "c - Cancel, stops executing immediatly\n"
    "? - Help, show this help - default\n\n";

}  // namespace

Decision ask_before_replacing(platform::PathKind existing, StandingAnswer& standing, const char* question) {
  if (existing == platform::PathKind::directory) return Decision::replace;
  if (standing == StandingAnswer::overwrite_all) return Decision::replace;
  if (standing == StandingAnswer::keep_all) return Decision::keep;
  // Tested after the standing answers, so a run that has one gets replace or keep here even with a
  // stop pending.
  if (platform::stop_requested() != 0) return Decision::stop;
  const std::optional<int> console = platform::open_console();
  if (!console) {
    std::printf("warning: no console to ask, keeping existing file (use -y or -y0)\n");
    return Decision::keep;
  }
  std::fputs(question, stdout);
  // A console that closes while the question waits leaves this value as the answer.
  Decision answer = Decision::keep;
  for (bool asking = true; asking;) {
    std::printf("(YnAsc?) ");
    // The prompt ends without a newline, so buffered output could hold it back while the read
    // waits.
    std::fflush(stdout);
    const platform::ConsoleKey read = platform::read_console_key(*console);
    if (read.kind == platform::ConsoleKey::Kind::continued) {
      // Whatever the shell printed meanwhile stands after the question.
      std::printf("\n%s", question);
      continue;
    }
    if (read.kind == platform::ConsoleKey::Kind::stop_requested) {
      std::printf("\n");
      answer = Decision::stop;
      break;
    }
    if (read.kind == platform::ConsoleKey::Kind::closed) {
      std::printf("\nwarning: no console to ask, keeping existing file (use -y or -y0)\n");
      break;
    }
    int key = read.key;
    // Enter (13) becomes '?' and so shows the help; Ctrl-C read as a key (3) becomes 'C' and
    // cancels. Both are mapped before the echo, which then prints a visible character.
    if (key == 13) key = '?';
    if (key == 3) key = 'C';
    std::printf("%c\n", key);
    asking = false;
    // 'y' and 'a' fall to the default, which prints the help and asks again; the keys that replace
    // nothing work in either case.
    switch (key) {
      case 'Y': answer = Decision::replace; break;
      case 'A': answer = Decision::replace; standing = StandingAnswer::overwrite_all; break;
      case 'n': case 'N': answer = Decision::keep; break;
      case 's': case 'S': answer = Decision::keep; standing = StandingAnswer::keep_all; break;
      case 'c': case 'C': answer = Decision::cancel; standing = StandingAnswer::keep_all; break;
      default: std::fputs(overwrite_help, stdout); asking = true; break;
    }
  }
  platform::close_console(*console);
  return answer;
}

}  // namespace morvet
