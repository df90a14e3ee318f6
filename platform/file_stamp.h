// The stamp of a file's status, inside platform/ only.
#pragma once

#include <sys/stat.h>

#include "platform/platform.h"

namespace morvet::platform {

FileStamp stamp_of(const struct stat& status);

}  // namespace morvet::platform
