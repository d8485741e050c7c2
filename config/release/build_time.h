// The moment this program was built, as whole Unix seconds (UTC); SOURCE_DATE_EPOCH wins when
// set, else the date of the last commit (config/release/release_config.cmake). Defined in a
// generated source (library tavoro_build_time). Any thread.
#pragma once

#include <cstdint>

namespace tavoro::config {

extern const std::int64_t build_time;

}  // namespace tavoro::config
