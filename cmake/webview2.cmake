# The WebView2 SDK for the Windows tree: the NuGet package Microsoft.Web.WebView2 at one pinned
# version, restored with the machine's own dotnet client into this build tree when the tree is
# configured (cmake/nuget.cmake; never into the repository). The tree takes the header and
# WebView2Loader.dll from there, and writes beside them what mingw-w64 lacks: "EventToken.h"
# (mingw spells it in lower case) and the interfaces' identifiers for __uuidof, read from the
# SDK's own header.
set(TAVORO_WEBVIEW2_VERSION 1.0.2903.40)
set(TAVORO_WEBVIEW2_PACKAGES ${PROJECT_BINARY_DIR}/webview2-sdk/packages)
set(TAVORO_WEBVIEW2_SDK ${TAVORO_WEBVIEW2_PACKAGES}/microsoft.web.webview2/${TAVORO_WEBVIEW2_VERSION})
set(TAVORO_WEBVIEW2_HEADER ${TAVORO_WEBVIEW2_SDK}/build/native/include/WebView2.h)
set(TAVORO_WEBVIEW2_LOADER ${TAVORO_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

include(${PROJECT_SOURCE_DIR}/cmake/nuget.cmake)
tavoro_nuget_restore(FOLDER ${PROJECT_BINARY_DIR}/webview2-sdk
  PACKAGES Microsoft.Web.WebView2 ${TAVORO_WEBVIEW2_VERSION}
  NEEDS ${TAVORO_WEBVIEW2_HEADER} ${TAVORO_WEBVIEW2_LOADER})

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAVORO_WEBVIEW2_GENERATED ${PROJECT_BINARY_DIR}/webview2-sdk/include)
file(MAKE_DIRECTORY ${TAVORO_WEBVIEW2_GENERATED})
file(CONFIGURE OUTPUT ${TAVORO_WEBVIEW2_GENERATED}/EventToken.h CONTENT "#include <eventtoken.h>\n")
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/webview2/declarations.py
          ${TAVORO_WEBVIEW2_HEADER} ${TAVORO_WEBVIEW2_GENERATED}/webview2_uuids.h
  RESULT_VARIABLE declared)
if(NOT declared EQUAL 0)
  message(FATAL_ERROR "the WebView2 interfaces' identifiers could not be read from ${TAVORO_WEBVIEW2_HEADER}")
endif()

# The header with the interfaces' identifiers: include "webview2_uuids.h".
add_library(tavoro_webview2_sdk INTERFACE)
target_include_directories(tavoro_webview2_sdk SYSTEM INTERFACE
  ${TAVORO_WEBVIEW2_SDK}/build/native/include ${TAVORO_WEBVIEW2_GENERATED})

# tavoro_stand_in_webview2_bases(output Interface...): the tests' stand-in web view starts from
# classes whose every method answers E_NOTIMPL, written from the SDK header.
function(tavoro_stand_in_webview2_bases output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/webview2/declarations.py
            ${TAVORO_WEBVIEW2_HEADER} ${TAVORO_WEBVIEW2_GENERATED}/webview2_uuids.h ${output} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/webview2/declarations.py ${TAVORO_WEBVIEW2_HEADER}
    COMMENT "Writing the stand-in web view's base classes from the WebView2 SDK header"
    VERBATIM)
endfunction()
