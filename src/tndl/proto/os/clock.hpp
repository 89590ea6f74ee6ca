#pragma once
// The local wall-clock time as the text that starts every log line.

#include <string>

namespace tndl {

// The current local time from the system clock as "YYYY-MM-DD HH:MM:SS.mmm" (leading zeros,
// milliseconds after the point). Never fails.
std::string local_timestamp();

}  // namespace tndl
