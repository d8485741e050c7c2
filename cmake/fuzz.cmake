# tavoro_add_fuzz_target(name SOURCES ... LIBS ... [CORPUS folder] [ITERATIONS n])
# Builds a fuzz target with the project's own driver and runs it as a unit test: the corpus,
# then a seeded, bounded mutation loop. The sanitizer build runs it under ASan and UBSan.
#
# With TAVORO_LIBFUZZER (a clang tree, scripts/bench fuzz) the same sources are built with
# libFuzzer instead, the whole tree instrumented for coverage and checked by ASan and UBSan;
# the test then runs the corpus once, and fuzz-targets.txt in the build folder lists every
# target with its corpus for the coverage-guided runs.
option(TAVORO_LIBFUZZER "build the fuzz targets with clang's libFuzzer instead of the project's driver" OFF)
set(TAVORO_FUZZ_LIST ${PROJECT_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${TAVORO_FUZZ_LIST} "")
if(TAVORO_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVORO_LIBFUZZER needs clang (CXX=clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tavoro_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;ITERATIONS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_ITERATIONS)
    set(F_ITERATIONS 20000)
  endif()
  file(APPEND ${TAVORO_FUZZ_LIST} "${name} ${CMAKE_CURRENT_BINARY_DIR} ${F_CORPUS}\n")
  if(TAVORO_LIBFUZZER)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name} COMMAND ${name}_fuzz -runs=0 ${F_CORPUS} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT 300)
    return()
  endif()
  add_executable(${name}_fuzz ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cc)
  target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
  if(COMMAND tavoro_copy_runtime_dlls)
    tavoro_copy_runtime_dlls(${name}_fuzz)
  endif()
  set(arguments --name ${name} --iterations ${F_ITERATIONS})
  if(F_CORPUS)
    list(APPEND arguments --corpus ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name}_fuzz ${arguments} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # In the Windows tree the fuzz programs run under the shared wine server like the tests.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT 300 ${TAVORO_TEST_FIXTURES})
endfunction()
