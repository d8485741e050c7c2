# The WebView2 SDK for the Windows tree: the NuGet package Microsoft.Web.WebView2 at one pinned
# version, restored with the machine's own dotnet client into this build tree when the tree is
# configured (never into the repository). The tree takes the header and WebView2Loader.dll from
# there, and writes beside them what mingw-w64 lacks: "EventToken.h" (mingw spells it in lower
# case) and the interfaces' identifiers for __uuidof, read from the SDK's own header.
set(TAVORO_WEBVIEW2_VERSION 1.0.2903.40)
set(TAVORO_WEBVIEW2_PACKAGES ${PROJECT_BINARY_DIR}/webview2-sdk/packages)
set(TAVORO_WEBVIEW2_SDK ${TAVORO_WEBVIEW2_PACKAGES}/microsoft.web.webview2/${TAVORO_WEBVIEW2_VERSION})
set(TAVORO_WEBVIEW2_HEADER ${TAVORO_WEBVIEW2_SDK}/build/native/include/WebView2.h)
set(TAVORO_WEBVIEW2_LOADER ${TAVORO_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

if(NOT EXISTS ${TAVORO_WEBVIEW2_HEADER} OR NOT EXISTS ${TAVORO_WEBVIEW2_LOADER})
  find_program(TAVORO_DOTNET dotnet)
  if(NOT TAVORO_DOTNET)
    message(FATAL_ERROR "the WebView2 SDK is restored with dotnet, which is not installed: run scripts/install-deps")
  endif()
  # A project that only downloads the package: no framework, nothing built.
  file(WRITE ${PROJECT_BINARY_DIR}/webview2-sdk/restore.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
    <DisableImplicitFrameworkReferences>true</DisableImplicitFrameworkReferences>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${TAVORO_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${TAVORO_WEBVIEW2_VERSION} with dotnet")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${TAVORO_DOTNET} restore restore.csproj --packages ${TAVORO_WEBVIEW2_PACKAGES}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/webview2-sdk
    RESULT_VARIABLE restored OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
  if(NOT restored EQUAL 0 OR NOT EXISTS ${TAVORO_WEBVIEW2_HEADER})
    message(FATAL_ERROR "the WebView2 SDK could not be restored:\n${restore_output}")
  endif()
endif()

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
