#pragma once

// What the process holds right now, read from /proc (Linux only).

#include <cstdint>

namespace kaduhoz::test {

int OpenFileDescriptors();      // entries of /proc/self/fd
std::int64_t ResidentBytes();   // resident set size from /proc/self/statm

} // namespace kaduhoz::test
