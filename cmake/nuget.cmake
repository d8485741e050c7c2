include_guard(GLOBAL)
# NuGet packages the Windows tree takes at configure time: restored, each at one pinned version,
# with the machine's own dotnet client into a folder of this build tree (never into the
# repository), and only when a file the tree needs from them is missing.
# tavoro_nuget_restore(FOLDER folder PACKAGES name version... NEEDS file...): the packages land in
# folder/packages/<lower-case name>/<version>/.
function(tavoro_nuget_restore)
  cmake_parse_arguments(R "" "FOLDER" "PACKAGES;NEEDS" ${ARGN})
  set(missing FALSE)
  foreach(file ${R_NEEDS})
    if(NOT EXISTS ${file})
      set(missing TRUE)
    endif()
  endforeach()
  if(NOT missing)
    return()
  endif()
  find_program(TAVORO_DOTNET dotnet)
  if(NOT TAVORO_DOTNET)
    message(FATAL_ERROR "NuGet packages are restored with dotnet, which is not installed: run scripts/install-deps")
  endif()
  set(downloads "")
  set(names "")
  set(packages ${R_PACKAGES})
  while(packages)
    list(POP_FRONT packages name version)
    string(APPEND downloads "    <PackageDownload Include=\"${name}\" Version=\"[${version}]\" />\n")
    list(APPEND names "${name} ${version}")
  endwhile()
  # A project that only downloads the packages: no framework, nothing built.
  file(WRITE ${R_FOLDER}/restore.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
    <DisableImplicitFrameworkReferences>true</DisableImplicitFrameworkReferences>
  </PropertyGroup>
  <ItemGroup>
${downloads}  </ItemGroup>
</Project>
")
  list(JOIN names ", " names)
  message(STATUS "Restoring ${names} with dotnet")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${TAVORO_DOTNET} restore restore.csproj --packages ${R_FOLDER}/packages
    WORKING_DIRECTORY ${R_FOLDER}
    RESULT_VARIABLE restored OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
  foreach(file ${R_NEEDS})
    if(NOT EXISTS ${file})
      set(restored "${file} is missing")
    endif()
  endforeach()
  if(NOT restored EQUAL 0)
    message(FATAL_ERROR "${names} could not be restored (${restored}):\n${restore_output}")
  endif()
endfunction()
