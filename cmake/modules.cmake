# Helpers shared by every folder: one library per folder, and one test program per folder that
# gathers the folder's <name>_test.cpp files.

# folder_tests(<library> [THREADED] [LIBS extra...] [LIBRARY_PATH folder] [PROGRAM name]
#              [SOURCES files...] [EXCLUDE files...])
# Builds <library>_tests from every *_test.cpp beside the calling CMakeLists.txt and registers
# each test case with CTest. LIBRARY_PATH puts a folder in front of LD_LIBRARY_PATH for the tests,
# so that libraries loaded at run time by name are taken from there. A folder with a second test
# program (one that links other stand-ins) names it with PROGRAM and its files with SOURCES, and
# leaves those files out of the first with EXCLUDE. THREADED labels the program's tests "threaded":
# tools/test runs them again under ThreadSanitizer (the tsan presets build and run only those).
function(folder_tests library)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(FT "THREADED" "LIBRARY_PATH;PROGRAM" "LIBS;SOURCES;EXCLUDE" ${ARGN})
  if(FT_SOURCES)
    list(TRANSFORM FT_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  foreach(excluded ${FT_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(program ${library}_tests)
  if(FT_PROGRAM)
    set(program ${FT_PROGRAM})
  endif()
  if(NOT sources)
    return()
  endif()
  set(library_path "")
  if(FT_LIBRARY_PATH)
    set(library_path ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${FT_LIBRARY_PATH}")
  endif()
  set(labels "")
  if(FT_THREADED)
    set(labels LABELS threaded)
  endif()
  add_executable(${program} ${sources})
  target_link_libraries(${program} PRIVATE ${library} ${FT_LIBS} testsupport GTest::gtest_main GTest::gmock)
  # The test list is read from each program when CTest starts after a build. CMake's 5 s limit for
  # that is too short for a large sanitizer build's start on a loaded or two-core machine, where
  # the list failed to load and CTest ended with an error.
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}" ${library_path} ${labels})
endfunction()

# fuzz_target(<name> <source> [LIBS libs...])
# A libFuzzer program fuzz_<name>, built only with -DFUZZ=ON (clang). Its seed corpus is the folder
# fuzz_corpus/<name>/ beside the calling CMakeLists.txt; tools/fuzz runs every such program.
function(fuzz_target name source)
  if(NOT FUZZ)
    return()
  endif()
  cmake_parse_arguments(FZ "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY FUZZ_TARGETS fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY FUZZ_LINES
    "$<TARGET_FILE:fuzz_${name}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name}")
endfunction()

# Called once at the end of the top-level CMakeLists.txt: the fuzz_all target and the list of
# fuzz programs with their corpus folders that tools/fuzz reads.
function(fuzz_finish)
  if(NOT FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY FUZZ_LINES)
  add_custom_target(fuzz_all)
  if(targets)
    add_dependencies(fuzz_all ${targets})
  endif()
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
endfunction()
