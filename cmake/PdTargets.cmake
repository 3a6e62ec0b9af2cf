# One library per source folder: every .cpp in the folder except *_test.cpp and
# *_main.cpp; one test program per folder from its *_test.cpp files.
# New files are picked up without editing CMake (CONFIGURE_DEPENDS).

function(pd_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|main)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pd_tests(<library> [DEPS extra...] [LABELS l...]): <library>_test from *_test.cpp.
function(pd_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${lib}_test ${srcs})
  target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${lib}_test PRIVATE
    PD_BINARY_DIR="${CMAKE_BINARY_DIR}" PD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
