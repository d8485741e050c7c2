# cmake -DOUTPUT=FILE -P write_build_time.cmake: writes the source that defines the build
# time as whole Unix seconds (UTC); string(TIMESTAMP) honours SOURCE_DATE_EPOCH. The file is
# rewritten only when its text changes, so nothing recompiles within the same second.
string(TIMESTAMP build_time "%s" UTC)
set(text "// Generated at build time by config/release/write_build_time.cmake.
#include \"config/release/build_time.h\"

namespace tavoro::config {

extern const std::int64_t build_time = ${build_time};

}  // namespace tavoro::config
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
