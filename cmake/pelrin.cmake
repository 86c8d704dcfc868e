# pelrin_module(NAME [DEPS...])
#
# Makes the library NAME from the .cpp files of the calling folder, leaving
# out the files that end in _test.cpp (unit tests, one GoogleTest program per
# folder), _fuzz.cpp (one libFuzzer program each) and _bench.cpp (one Google
# Benchmark program each). Headers are included as "folder/file.hpp" from the
# project's root.
function(pelrin_module name)
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()

  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(PELRIN_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} pelrin_testing GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE
      PELRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name}_unit COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name}_unit PROPERTIES LABELS unit)
  endif()

  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")
  if(PELRIN_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(target ${f} NAME_WE)
      add_executable(${target} ${f})
      target_link_libraries(${target} PRIVATE ${name} pelrin_testing)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      # ctest -L fuzz: every seed once, no mutation (scripts/test mutates).
      set(seeds "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}")
      if(EXISTS "${seeds}")
        add_test(NAME ${target} COMMAND ${target} -runs=0 "${seeds}")
        set_tests_properties(${target} PROPERTIES LABELS fuzz)
      endif()
    endforeach()
  endif()

  set(benches ${all})
  list(FILTER benches INCLUDE REGEX "_bench\\.cpp$")
  if(PELRIN_BENCH)
    foreach(f ${benches})
      get_filename_component(target ${f} NAME_WE)
      add_executable(${target} ${f})
      target_link_libraries(${target} PRIVATE ${name} pelrin_testing benchmark::benchmark)
    endforeach()
  endif()
endfunction()
