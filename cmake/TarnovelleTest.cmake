# tarnovelle_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [ENVIRONMENT K=V ...]
#                     [SERIAL])
# One GoogleTest executable, its cases registered with CTest one by one. SERIAL runs its cases
# with no other test beside them: for tests that measure rates through real sockets, which a
# loaded machine would bend.
function(tarnovelle_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT TARGET GTest::gtest_main)
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TARNOVELLE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             TARNOVELLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# tarnovelle_add_desktop_test(NAME): runs the test program NAME once more, whole, on a desktop of
# its own (scripts/x-session.sh: Xvfb, openbox, trayer), as the test "desktop.NAME" with the label
# "desktop". There every window test runs, none may skip, and the screenshot tests write their
# pictures to build/screenshots.
function(tarnovelle_add_desktop_test name)
  add_test(NAME desktop.${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/x-session.sh --no-skips $<TARGET_FILE:${name}>)
  set_tests_properties(desktop.${name} PROPERTIES
    LABELS desktop
    TIMEOUT 600
    ENVIRONMENT "TARNOVELLE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
endfunction()
