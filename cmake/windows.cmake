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

# Every program runs through build-windows/wine-run: a private wine prefix inside the build
# tree, made on first use, and a persistent wine server for it (without one each test start
# pays about three seconds). The test "wine_server_stop" ends that server after the tests.
# tavoro_wine_run(SCRIPT PREFIX GRAPHICS): a wine-run script for the prefix PREFIX, whose windows
# go to the graphics driver GRAPHICS ("null", or "x11" for a test that looks at them on a display).
function(tavoro_wine_run script prefix graphics)
  set(TAVORO_WINE_PREFIX ${prefix})
  set(TAVORO_WINE_GRAPHICS ${graphics})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.in ${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
tavoro_wine_run(${PROJECT_BINARY_DIR}/wine-run ${PROJECT_BINARY_DIR}/wine-prefix null)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
set(TAVORO_TEST_DISCOVERY DISCOVERY_MODE PRE_TEST)
set(TAVORO_TEST_FIXTURES FIXTURES_REQUIRED wine_server)

add_test(NAME wine_server_stop COMMAND ${PROJECT_BINARY_DIR}/wine-run --stop)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server LABELS "unit;integration")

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
