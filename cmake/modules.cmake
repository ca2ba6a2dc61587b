# Helpers shared by every folder: one library per folder, and one test program per folder that
# gathers the folder's <name>_test.cpp files.

# folder_tests(<library> [LIBS extra...])
# Builds <library>_tests from every *_test.cpp beside the calling CMakeLists.txt and registers
# each test case with CTest.
function(folder_tests library)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(FT "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${library}_tests ${sources})
  target_link_libraries(${library}_tests PRIVATE ${library} ${FT_LIBS} testsupport GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${library}_tests
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
