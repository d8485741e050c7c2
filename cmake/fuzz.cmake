# tavoro_add_fuzz_target(name SOURCES ... LIBS ... [CORPUS folder] [ITERATIONS n])
# Builds a fuzz target with the project's own driver and runs it as a unit test: the corpus,
# then a seeded, bounded mutation loop. The sanitizer build runs it under ASan and UBSan.
function(tavoro_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;ITERATIONS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_ITERATIONS)
    set(F_ITERATIONS 20000)
  endif()
  add_executable(${name}_fuzz ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cc)
  target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
  set(arguments --name ${name} --iterations ${F_ITERATIONS})
  if(F_CORPUS)
    list(APPEND arguments --corpus ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name}_fuzz ${arguments} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # In the Windows tree the fuzz programs run under the shared wine server like the tests.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT 300 ${TAVORO_TEST_FIXTURES})
endfunction()
