# One static library per folder of src/, named quillory_<folder>. Sources are the folder's .cpp files;
# the files ending in _test.cpp are its tests.
#
# A folder's test files share one test program, <folder>_tests, so the headers they all include (gtest,
# nlohmann::json, fmt, cpp-httplib, the standard library) are parsed and their inline code generated once
# per batch of files rather than once per file. CTest still lists and runs every test on its own. A test
# file keeps a program of its own where sharing would change what it tests or how it is scheduled:
#  - property tests (*_property_test.cpp): they run with the build's RapidCheck settings;
#  - OWN_PROGRAM_TESTS: files that need a process of their own (their own main, global state at start),
#    and black-box tests, so that the folder's other tests need not wait for the programs they run;
#  - LONG_TESTS: files whose tests race many processes, with the longer limit QUILLORY_LONG_TEST_TIMEOUT.
# WAITING is a gtest filter of the folder's tests that mostly wait (see quillory_discover_tests below).
# quillory_test_programs() names the programs that hold given test files.
function(quillory_module name)
  cmake_parse_arguments(ARG "" "WAITING" "DEPS;TEST_DEPS;OWN_PROGRAM_TESTS;LONG_TESTS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(quillory_${name} STATIC ${sources})
    target_include_directories(quillory_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillory_${name} PUBLIC ${ARG_DEPS})
    quillory_unity(quillory_${name})
  else()
    add_library(quillory_${name} INTERFACE)
    target_include_directories(quillory_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillory_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(NOT QUILLORY_TESTS)
    return()
  endif()
  set(waiting "")
  if(ARG_WAITING)
    set(waiting WAITING "${ARG_WAITING}")
  endif()
  set(shared_sources "")
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(environment "")
    set(own OFF)
    set(timeout ${QUILLORY_TEST_TIMEOUT})
    # Property tests generate their inputs with RapidCheck; their settings come from the build.
    if(test_name MATCHES "_property_test$")
      set(own ON)
      set(environment ENVIRONMENT "RC_PARAMS=${QUILLORY_PROPERTY_PARAMS}")
    endif()
    if(test_name IN_LIST ARG_OWN_PROGRAM_TESTS)
      set(own ON)
    endif()
    if(test_name IN_LIST ARG_LONG_TESTS)
      set(own ON)
      set(timeout ${QUILLORY_LONG_TEST_TIMEOUT})
    endif()
    if(own)
      add_executable(${test_name} ${test_source})
      target_link_libraries(${test_name} PRIVATE quillory_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      if(test_name MATCHES "_property_test$")
        target_link_libraries(${test_name} PRIVATE rapidcheck_gtest)
      endif()
      quillory_discover_tests(${test_name} ${waiting} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout}
                              ${environment})
      set_property(GLOBAL PROPERTY quillory_test_program_${test_name} ${test_name})
    else()
      list(APPEND shared_sources ${test_source})
      set_property(GLOBAL PROPERTY quillory_test_program_${test_name} ${name}_tests)
    endif()
  endforeach()
  if(shared_sources)
    add_executable(${name}_tests ${shared_sources})
    target_link_libraries(${name}_tests PRIVATE quillory_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    quillory_unity(${name}_tests)
    quillory_discover_tests(${name}_tests ${waiting} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT
                            ${QUILLORY_TEST_TIMEOUT})
  endif()
endfunction()

# Sets <var> to the test programs that hold the tests of the files <test_name>.cpp named, each once; a
# file with no program (tests are off, or no such file) adds none.
function(quillory_test_programs var)
  set(programs "")
  foreach(test_name ${ARGN})
    get_property(program GLOBAL PROPERTY quillory_test_program_${test_name})
    if(program)
      list(APPEND programs ${program})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES programs)
  set(${var} "${programs}" PARENT_SCOPE)
endfunction()

# Compiles a target's sources in batches of QUILLORY_UNITY_BATCH files, each batch one translation unit.
function(quillory_unity target)
  if(QUILLORY_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLORY_UNITY_BATCH})
  endif()
endfunction()

# Links the test programs under <dir> (executables named *_test or *_tests) as fixed-position programs.
# Each test runs as a process of its own, about a thousand of them, and a position-independent program
# under the sanitizers applies tens of megabytes of relocations at every start: without them a short
# test's process takes some 40 % less time. The shipped programs and the stand-ins keep their form.
function(quillory_tests_without_pie dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests?$")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quillory_tests_without_pie(${subdir})
  endforeach()
endfunction()

# What a test holds of the machine while it runs. A test that keeps a core busy (sanitizer start-up and
# exit, the programs it runs) takes one of the run's cores, the CTest resource "cores" that scripts/test
# sizes to the machine; a test that spends most of its time waiting (a silent peer, a stopped process, a
# limit running out) takes no core but one of the run's waiting places, the resource "waits", and runs
# beside them. The waiting places are a resource of their own so that waiting tests, which are also the
# longest and so start first, never fill the whole -j and leave the cores idle. A test is declared waiting
# where it is defined: quillory_discover_tests(... WAITING <gtest filter>) for a test program's tests,
# quillory_add_test(... WAITS) for another. Without a resource file (a bare `ctest`) CTest ignores the
# resources and each test takes a slot of -j as usual.

# gtest_discover_tests(target ...) with the tests matched by WAITING (a positive gtest filter; "*" for
# every test of the call) declared waiting; every other test takes a core. The arguments end with the
# PROPERTIES of gtest_discover_tests. A parameterized test is named by its parameter's name alone
# (NO_PRETTY_VALUES): with the parameter's printed value in the name, CTest could neither write nor read
# the test's time in its cost data, and ran those tests, some of the longest, last.
function(quillory_discover_tests target)
  cmake_parse_arguments(ARG "" "WAITING;TEST_FILTER" "" ${ARGN})
  set(rest NO_PRETTY_VALUES ${ARG_UNPARSED_ARGUMENTS})
  list(FIND rest PROPERTIES properties_at)
  if(properties_at EQUAL -1)
    list(APPEND rest PROPERTIES)
  endif()
  if(ARG_TEST_FILTER AND ARG_WAITING AND NOT ARG_WAITING STREQUAL "*")
    message(FATAL_ERROR "quillory_discover_tests(${target}): WAITING beside TEST_FILTER must be \"*\"")
  endif()
  set(waits LABELS waits RESOURCE_GROUPS waits:1)
  if(ARG_WAITING STREQUAL "*")
    set(filter "")
    if(ARG_TEST_FILTER)
      set(filter TEST_FILTER "${ARG_TEST_FILTER}")
    endif()
    gtest_discover_tests(${target} ${filter} ${rest} ${waits})
    return()
  endif()
  if(ARG_WAITING)
    gtest_discover_tests(${target} TEST_FILTER "${ARG_WAITING}" ${rest} ${waits})
    set(busy_filter "-${ARG_WAITING}")
  elseif(ARG_TEST_FILTER)
    set(busy_filter "${ARG_TEST_FILTER}")
  endif()
  set(filter "")
  if(busy_filter)
    set(filter TEST_FILTER "${busy_filter}")
  endif()
  gtest_discover_tests(${target} ${filter} ${rest} RESOURCE_GROUPS cores:1)
endfunction()

# add_test(NAME <name> ...) for a test that keeps a core busy, or with WAITS for one that mostly waits.
function(quillory_add_test)
  cmake_parse_arguments(ARG "WAITS" "NAME" "" ${ARGN})
  add_test(NAME ${ARG_NAME} ${ARG_UNPARSED_ARGUMENTS})
  if(ARG_WAITS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS waits RESOURCE_GROUPS waits:1)
  else()
    set_tests_properties(${ARG_NAME} PROPERTIES RESOURCE_GROUPS cores:1)
  endif()
endfunction()
