# Per-system sources: code that differs by operating system lives in files named
# {name}_linux.cc and {name}_win.cc (tests: {name}_linux_test.cc, {name}_win_test.cc), and
# each build takes only its own system's files.
if(WIN32)
  set(TAVORO_SYSTEM win)
else()
  set(TAVORO_SYSTEM linux)
endif()

# tavoro_system_sources(VARIABLE) sets VARIABLE to this system's backend files of the current
# source folder (tests excluded).
function(tavoro_system_sources variable)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_${TAVORO_SYSTEM}.cc)
  set(${variable} ${sources} PARENT_SCOPE)
endfunction()

# tavoro_system_tests(VARIABLE) sets VARIABLE to the current folder's test files that run on
# this system: the shared {name}_test.cc and this system's {name}_{system}_test.cc.
# The shared files come first, so that their tests run first when the program runs as a whole.
function(tavoro_system_tests variable)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(shared ${tests})
  list(FILTER shared EXCLUDE REGEX "_(linux|win)_test\\.cc$")
  set(own ${tests})
  list(FILTER own INCLUDE REGEX "_${TAVORO_SYSTEM}_test\\.cc$")
  set(${variable} ${shared} ${own} PARENT_SCOPE)
endfunction()
