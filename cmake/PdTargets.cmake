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
# Files named *_e2e_test.cpp (tests that run real binaries in private
# namespaces) go into <library>_e2e_test instead, labelled e2e as well.
function(pd_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(e2e_srcs ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_e2e_test\\.cpp$")
  list(FILTER e2e_srcs INCLUDE REGEX "_e2e_test\\.cpp$")
  set(labels unit ${ARG_LABELS})
  if(srcs)
    pd_test_program(${lib}_test ${lib} "${srcs}" "${ARG_DEPS}" "${labels}")
  endif()
  if(e2e_srcs)
    pd_test_program(${lib}_e2e_test ${lib} "${e2e_srcs}" "${ARG_DEPS}" "${labels};e2e")
  endif()
endfunction()

function(pd_test_program name lib srcs deps labels)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${lib} ${deps} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PD_BINARY_DIR="${CMAKE_BINARY_DIR}" PD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # Labels are set by a script of our own that runs after discovery: a list
  # value does not survive gtest_discover_tests' PROPERTIES.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
