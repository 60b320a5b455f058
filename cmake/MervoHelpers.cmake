# Adds every direct sub-directory of DIR that has a CMakeLists.txt, in name order,
# so areas can be added without editing a shared list.
function(mervo_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# What every test's time limit is multiplied by: the sanitizers run the same work
# several times slower, and on 2 busy cores the slowest tests need minutes more.
if(MERVO_SANITIZE)
  set(MERVO_TEST_TIME_SCALE 4)
else()
  set(MERVO_TEST_TIME_SCALE 1)
endif()

# mervo_add_gtest(NAME SOURCES a.cpp ... [LIBS ...] [LABELS ...] [SIMGPU] [ENV K=V ...] [TIMEOUT s])
# One GoogleTest executable, one CTest test. SIMGPU runs it with the simulated GPU
# libraries first on the library path. Label "concurrent" marks tests that matter under TSan.
function(mervo_add_gtest name)
  cmake_parse_arguments(T "SIMGPU" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE mervo GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # A session with a backend URL opens the HTTP module beside libmervo.
  add_dependencies(${name} mervo_http)
  add_test(NAME ${name} COMMAND ${name})
  set(env ${T_ENV})
  if(T_SIMGPU)
    list(APPEND env "LD_LIBRARY_PATH=${MERVO_SIMGPU_LIBDIR}")
    list(APPEND T_LABELS simgpu)
  endif()
  if(env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${MERVO_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
