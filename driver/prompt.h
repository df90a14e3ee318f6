// The question before an existing output is replaced, asked on the console
// (the controlling terminal), never on standard input.
#pragma once

#include "driver/command_line.h"
#include "platform/platform.h"

namespace morvet {

// What happens to this one existing output; stop: a stop was requested
// (platform/termination.h) while the question waited.
enum class Decision { replace, keep, cancel, stop };

// The question about one existing output.
inline constexpr const char* file_exists_question = "File already exists! Overwrite? ";

// Decides about an existing output: by the standing answer when there is
// one, else by asking `question` (a block asks once for all its tiles);
// 'A', 's' and 'c' change the standing answer. A folder in the way is not
// asked about: writing it fails as it would anyway. A process stopped and
// continued at the question is asked again.
Decision ask_before_replacing(platform::PathKind existing, StandingAnswer& standing,
                              const char* question = file_exists_question);

}  // namespace morvet
