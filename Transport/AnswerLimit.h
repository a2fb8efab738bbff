#pragma once

#include <cstddef>

namespace kaduhoz {

// The largest answer body any request of the library or of the host's
// clients reads into memory. A longer one is refused, by its declared length
// before its body is read, otherwise as the body passes this size.
constexpr std::size_t kAnswerLimitBytes = 16 * 1024 * 1024;

} // namespace kaduhoz
