# The WebView2 backend (Windows): built into the program, which loads the system's runtime
# through WebView2Loader.dll beside it (cmake/webview2.cmake restores both from the SDK).
add_library(tavoro_window_webview2 STATIC
  webview2_shell.h webview2_shell.cc webview2_environment.h webview2_environment.cc
  win_main_window.h win_main_window.cc webview2_notice.h webview2_notice.cc webview2_policy.h webview2_policy.cc
  win_window.h webview2_com.h
  notify_icon.h notify_icon.cc
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_icons.cc)
target_link_libraries(tavoro_window_webview2
  PUBLIC tavoro_window_api tavoro_webview2_sdk
  PRIVATE tavoro_pages user32 gdi32 shell32 shlwapi ole32)

# The program's start.
add_library(tavoro_window_host STATIC run_window_shell.h run_window_shell.cc toolkit_win.cc)
target_link_libraries(tavoro_window_host PUBLIC tavoro_window_api tavoro_window_webview2 tavoro_platform tavoro_common
  tavoro_config)

# A program with the window shell gets WebView2Loader.dll beside it.
function(tavoro_copy_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TAVORO_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:${target}>)
endfunction()
function(tavoro_window_host_program target)
  target_link_libraries(${target} PRIVATE tavoro_window_host)
  tavoro_copy_webview2_loader(${target})
endfunction()

# The backend against the stand-in web view (tests/support), and the real loader with no
# runtime in the wine prefix.
tavoro_add_test(webview2_shell_test LABEL unit SOURCES webview2_shell_win_test.cc webview2_policy_win_test.cc
  LIBS tavoro_window_webview2 tavoro_test_stand_in_webview2)
tavoro_copy_webview2_loader(webview2_shell_test)

# The real window and tray on a display, in a wine prefix of its own whose windows go to it;
# the screenshots stay in the build tree for a person to look at.
tavoro_wine_run(${PROJECT_BINARY_DIR}/window-wine-run ${PROJECT_BINARY_DIR}/window-wine-prefix x11)
add_test(NAME webview2_window_test
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/webview2_window_test.sh ${PROJECT_BINARY_DIR}/window-wine-run
    $<TARGET_FILE:webview2_window_test_app> ${PROJECT_BINARY_DIR}/screenshots)
# Alone: its prefix is set up while no other wine prefix of the tree boots beside it.
set_tests_properties(webview2_window_test PROPERTIES LABELS integration TIMEOUT 300 RUN_SERIAL TRUE)
