# The Windows build (cross-built with cmake/toolchain-mingw64.cmake): the libraries it takes
# from the host's headers, GoogleTest built from source, and the wine set-up under which
# every program of this tree, tests included, runs here.

# fmt, spdlog and nlohmann-json are header-only here; the host's headers are plain C++ and
# are reached through links in the build tree, so that no other host header can shadow
# the mingw-w64 ones.
set(TAVORO_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
foreach(folder fmt spdlog nlohmann)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${TAVORO_HOST_HEADERS})
  file(CREATE_LINK /usr/include/${folder} ${TAVORO_HOST_HEADERS}/${folder} SYMBOLIC)
endforeach()

add_library(tavoro_fmt INTERFACE)
target_include_directories(tavoro_fmt SYSTEM INTERFACE ${TAVORO_HOST_HEADERS})
target_compile_definitions(tavoro_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tavoro_fmt)

# Debian's spdlog/tweakme.h already selects the external fmt.
add_library(tavoro_spdlog INTERFACE)
target_link_libraries(tavoro_spdlog INTERFACE tavoro_fmt)
add_library(spdlog::spdlog ALIAS tavoro_spdlog)

add_library(tavoro_nlohmann_json INTERFACE)
target_include_directories(tavoro_nlohmann_json SYSTEM INTERFACE ${TAVORO_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS tavoro_nlohmann_json)

find_package(Threads REQUIRED)

# The system's own DLLs that not every Windows has (SQLite, ICU) are bound on first use through
# delay-loaded import libraries made here from .def files listing the functions called; the
# programs start without them and platform/system_library.h tells whether they are there.
find_program(TAVORO_DLLTOOL ${TAVORO_MINGW_PREFIX}-dlltool REQUIRED)
function(tavoro_system_dll target def)
  set(library ${PROJECT_BINARY_DIR}/system-dlls/lib${target}.a)
  add_custom_command(OUTPUT ${library}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/system-dlls
    COMMAND ${TAVORO_DLLTOOL} --input-def ${def} --output-delaylib ${library}
    DEPENDS ${def}
    COMMENT "Making the delay-loaded import library of ${target}")
  add_custom_target(${target}_import DEPENDS ${library})
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_import)
  target_link_libraries(${target} INTERFACE ${library} delayimp)
endfunction()

# SQLite: the header is Debian's (plain C; x86-64 Windows has one calling convention, so the
# declarations match winsqlite3.dll's exports), reached through its own link folder.
set(TAVORO_SQLITE_HEADER ${PROJECT_BINARY_DIR}/host-headers-sqlite)
if(NOT EXISTS /usr/include/sqlite3.h)
  message(FATAL_ERROR "/usr/include/sqlite3.h is missing: run scripts/install-deps")
endif()
file(MAKE_DIRECTORY ${TAVORO_SQLITE_HEADER})
file(CREATE_LINK /usr/include/sqlite3.h ${TAVORO_SQLITE_HEADER}/sqlite3.h SYMBOLIC)
tavoro_system_dll(tavoro_winsqlite3 ${PROJECT_SOURCE_DIR}/cmake/windows/winsqlite3.def)
target_include_directories(tavoro_winsqlite3 SYSTEM INTERFACE ${TAVORO_SQLITE_HEADER})
add_library(SQLite::SQLite3 ALIAS tavoro_winsqlite3)

# ICU's C interface from icu.dll (its prototypes are declared where they are used).
tavoro_system_dll(tavoro_icu ${PROJECT_SOURCE_DIR}/cmake/windows/icu.def)

# GoogleTest from Debian's sources, built inside this tree (it names its targets GTest::*).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The system libraries every Windows 10/11 has and wine lacks, for the tests only: SQLite's own
# build (NuGet SQLitePCLRaw.lib.e_sqlite3, public domain), which exports every function of
# winsqlite3.dll, under that name; and ICU 62 (NuGet icu4c.win.full.lib), whose functions carry
# their version in their names, with an icu.dll forwarding the plain names the shell calls. Restored
# like the WebView2 SDK; the wine-run scripts put them into their prefix's system32. They never go
# into a release or beside a program: a real Windows has its own.
include(${PROJECT_SOURCE_DIR}/cmake/nuget.cmake)
set(TAVORO_TEST_LIBRARIES_PACKAGES ${PROJECT_BINARY_DIR}/test-system-libraries/packages)
set(TAVORO_TEST_SQLITE_DLL
  ${TAVORO_TEST_LIBRARIES_PACKAGES}/sqlitepclraw.lib.e_sqlite3/3.53.3/runtimes/win-x64/native/e_sqlite3.dll)
set(TAVORO_TEST_ICU_FOLDER ${TAVORO_TEST_LIBRARIES_PACKAGES}/icu4c.win.full.lib/62.2.1-beta/runtimes/win7-x64/native)
tavoro_nuget_restore(FOLDER ${PROJECT_BINARY_DIR}/test-system-libraries
  PACKAGES SQLitePCLRaw.lib.e_sqlite3 3.53.3 icu4c.win.full.lib 62.2.1-beta
  NEEDS ${TAVORO_TEST_SQLITE_DLL} ${TAVORO_TEST_ICU_FOLDER}/icuuc62.dll ${TAVORO_TEST_ICU_FOLDER}/icudt62.dll)
set(TAVORO_WINE_SYSTEM_DLLS ${PROJECT_BINARY_DIR}/test-system-libraries/system32)
set(system_dlls winsqlite3.dll icuuc62.dll icudt62.dll icu.dll)
list(TRANSFORM system_dlls PREPEND ${TAVORO_WINE_SYSTEM_DLLS}/)
add_custom_command(OUTPUT ${system_dlls}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVORO_WINE_SYSTEM_DLLS}
  COMMAND ${CMAKE_COMMAND} -E copy ${TAVORO_TEST_SQLITE_DLL} ${TAVORO_WINE_SYSTEM_DLLS}/winsqlite3.dll
  COMMAND ${CMAKE_COMMAND} -E copy ${TAVORO_TEST_ICU_FOLDER}/icuuc62.dll ${TAVORO_TEST_ICU_FOLDER}/icudt62.dll
          ${TAVORO_WINE_SYSTEM_DLLS}
  # No code and no entry point: every export forwards.
  COMMAND ${CMAKE_C_COMPILER} -shared -nostdlib -Wl,--entry=0 -o ${TAVORO_WINE_SYSTEM_DLLS}/icu.dll
          ${PROJECT_SOURCE_DIR}/tests/support/icu_forwarder.def
  DEPENDS ${TAVORO_TEST_SQLITE_DLL} ${PROJECT_SOURCE_DIR}/tests/support/icu_forwarder.def
  COMMENT "Laying out the test wine prefixes' SQLite and ICU")
add_custom_target(wine_system_dlls ALL DEPENDS ${system_dlls})

# Every program runs through build-windows/wine-run: a private wine prefix inside the build
# tree, made on first use, and a persistent wine server for it (without one each test start
# pays about three seconds). The test "wine_server_stop" ends that server after the tests.
# tavoro_wine_run(SCRIPT PREFIX GRAPHICS [BARE]): a wine-run script for the prefix PREFIX, whose
# windows go to the graphics driver GRAPHICS ("null", or "x11" for a test that looks at them on a
# display), with the test system libraries above in its system32 unless BARE.
function(tavoro_wine_run script prefix graphics)
  set(TAVORO_WINE_PREFIX ${prefix})
  set(TAVORO_WINE_GRAPHICS ${graphics})
  set(TAVORO_WINE_DLLS ${TAVORO_WINE_SYSTEM_DLLS})
  if(ARGV3 STREQUAL "BARE")
    set(TAVORO_WINE_DLLS "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.in ${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
tavoro_wine_run(${PROJECT_BINARY_DIR}/wine-run ${PROJECT_BINARY_DIR}/wine-prefix null)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_BINARY_DIR}/wine-run;--output-until-exit")
# Test suites named "...OnABareSystem" are about a Windows without SQLite or ICU: they run only in
# the bare prefix (tavoro_bare_system_test).
set(TAVORO_TEST_DISCOVERY DISCOVERY_MODE PRE_TEST TEST_FILTER "-*OnABareSystem.*")
set(TAVORO_TEST_FIXTURES FIXTURES_REQUIRED wine_server)

add_test(NAME wine_server_stop COMMAND ${PROJECT_BINARY_DIR}/wine-run --stop)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server LABELS "unit;integration")

# A prefix without the test system libraries, for the paths of a Windows that lacks them (a
# snapshot's reason, lower-casing by the system's own mapping).
tavoro_wine_run(${PROJECT_BINARY_DIR}/bare-wine-run ${PROJECT_BINARY_DIR}/bare-wine-prefix null BARE)
add_test(NAME bare_wine_server_stop COMMAND ${PROJECT_BINARY_DIR}/bare-wine-run --stop)
set_tests_properties(bare_wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server LABELS unit)
# tavoro_bare_system_test(TARGET FILTER): the tests of TARGET that FILTER selects, in the bare prefix.
function(tavoro_bare_system_test target filter)
  add_test(NAME ${target}_on_a_bare_system
    COMMAND ${PROJECT_BINARY_DIR}/bare-wine-run --output-until-exit $<TARGET_FILE:${target}> --gtest_filter=${filter})
  # Alone: its prefix is set up while no other wine prefix of the tree boots beside it.
  set_tests_properties(${target}_on_a_bare_system PROPERTIES LABELS unit ${TAVORO_TEST_FIXTURES} RUN_SERIAL TRUE)
endfunction()

# The WebView2 SDK, restored into this tree.
include(${PROJECT_SOURCE_DIR}/cmake/webview2.cmake)

# The folders that have their Windows backends so far; the others are left out of this build.
set(TAVORO_WINDOWS_FOLDERS
  pages
  src/app
  src/backup
  src/fonts
  src/manifest
  src/update
  src/data_folder
  src/till_server
  src/window
  src/shell
  installer)

# libgcrypt (LGPL) checks the release manifest's Ed25519 signature: linked as its DLL, never
# statically, and shipped beside every program that needs it (tavoro_copy_runtime_dlls).
foreach(file lib/libgcrypt.dll.a bin/libgcrypt-20.dll lib/libgpg-error.dll.a bin/libgpg-error-0.dll)
  if(NOT EXISTS /usr/${TAVORO_MINGW_PREFIX}/${file})
    message(FATAL_ERROR "/usr/${TAVORO_MINGW_PREFIX}/${file} is missing: run scripts/install-deps")
  endif()
endforeach()
add_library(tavoro_gpg_error SHARED IMPORTED)
set_target_properties(tavoro_gpg_error PROPERTIES
  IMPORTED_IMPLIB /usr/${TAVORO_MINGW_PREFIX}/lib/libgpg-error.dll.a
  IMPORTED_LOCATION /usr/${TAVORO_MINGW_PREFIX}/bin/libgpg-error-0.dll)
add_library(tavoro_gcrypt SHARED IMPORTED)
set_target_properties(tavoro_gcrypt PROPERTIES
  IMPORTED_IMPLIB /usr/${TAVORO_MINGW_PREFIX}/lib/libgcrypt.dll.a
  IMPORTED_LOCATION /usr/${TAVORO_MINGW_PREFIX}/bin/libgcrypt-20.dll
  INTERFACE_LINK_LIBRARIES tavoro_gpg_error)

# Copies the DLLs a program links (libgcrypt and libgpg-error) into its own folder after
# each build, where Windows and wine look first.
function(tavoro_copy_runtime_dlls target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E $<IF:$<BOOL:$<TARGET_RUNTIME_DLLS:${target}>>,copy_if_different,true>
            $<TARGET_RUNTIME_DLLS:${target}> $<TARGET_FILE_DIR:${target}>
    COMMAND_EXPAND_LISTS)
endfunction()
