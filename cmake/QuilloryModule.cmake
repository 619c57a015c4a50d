# One static library per folder of src/, named quillory_<folder>. Sources are the folder's .cpp files;
# each file ending in _test.cpp is a test program of its own, linked against the library.
function(quillory_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SERIAL_TESTS;NODE_DIST_TESTS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(quillory_${name} STATIC ${sources})
    target_include_directories(quillory_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillory_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(quillory_${name} INTERFACE)
    target_include_directories(quillory_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillory_${name} INTERFACE ${ARG_DEPS})
  endif()
  # One test program per test file, so a module's tests build and run on their own.
  if(QUILLORY_TESTS)
    foreach(test_source ${tests})
      get_filename_component(test_name ${test_source} NAME_WE)
      add_executable(${test_name} ${test_source})
      target_link_libraries(${test_name} PRIVATE quillory_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      # Property tests generate their inputs with RapidCheck; their settings come from the build.
      set(environment "")
      if(test_name MATCHES "_property_test$")
        target_link_libraries(${test_name} PRIVATE rapidcheck_gtest)
        set(environment ENVIRONMENT "RC_PARAMS=${QUILLORY_PROPERTY_PARAMS}")
      endif()
      # Tests of a program listed in SERIAL_TESTS serve the update feeds on the test build's fixed feed
      # port, or run commands whose output a feed served there would change: all such programs, of every
      # module, share one lock.
      set(serial "")
      if(test_name IN_LIST ARG_SERIAL_TESTS)
        set(serial RESOURCE_LOCK feed_port)
      endif()
      # Tests of a program listed in NODE_DIST_TESTS serve the Node.js release server on its fixed test
      # port: all such programs share one lock.
      if(test_name IN_LIST ARG_NODE_DIST_TESTS)
        set(serial RESOURCE_LOCK node_dist_port)
      endif()
      gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${serial} ${environment})
    endforeach()
  endif()
endfunction()
