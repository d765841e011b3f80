# kv_add_gtest(NAME LABEL <label> SOURCES <src...> LIBS <lib...> [ENV <k=v...>] [TIMEOUT s])
# One test binary = one CTest test, labelled with the folder it tests
# ("platform", "engine", "relay", ...). Binaries land in build/tests so that
# build/bin holds only what is installed.
function(kv_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV;EXTRA_LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BIN_DIR="${KV_BIN_DIR}"
    KV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};${T_EXTRA_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;KORVO_DATA_DIR=${CMAKE_BINARY_DIR}/testtmp/userdata;${T_ENV}")
endfunction()

# kv_add_fuzzer(NAME SOURCES <src...> LIBS <lib...>): only with -DKV_FUZZ=ON and clang.
function(kv_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# kv_add_gui_test(NAME LABEL <label> SOURCES <src...> [LIBS <lib...>] [DEPENDS <target...>]
#                 [EXTRA_LABELS <label...>] [TIMEOUT s] [IN_PROCESS])
# A test of a program's real windows: one binary, run under its own Xvfb
# display (xvfb-run -a, a 1024x768 screen), labelled "gui" beside its folder's
# label. It links kvxsession (tests/xsession: xdotool driving, window waits,
# the program started and ended); IN_PROCESS links kvxsession_wx instead, for
# windows opened in the test's own process (it brings main()). DEPENDS names
# the programs and libraries the test starts from build/bin. The server runs
# with -noreset: by default it resets whenever its last client leaves, and a
# program started during that reset (right after an xdotool call) fails to
# open the display ("Unable to initialize GTK+").
function(kv_add_gui_test name)
  cmake_parse_arguments(T "IN_PROCESS" "LABEL;TIMEOUT" "SOURCES;LIBS;DEPENDS;EXTRA_LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_IN_PROCESS)
    target_link_libraries(${name} PRIVATE ${T_LIBS} kvxsession_wx GTest::gtest Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} kvxsession GTest::gtest GTest::gtest_main Threads::Threads)
  endif()
  target_compile_definitions(${name} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BIN_DIR="${KV_BIN_DIR}" KV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name}
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};gui;${T_EXTRA_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;KORVO_DATA_DIR=${CMAKE_BINARY_DIR}/testtmp/userdata;NO_AT_BRIDGE=1;GDK_BACKEND=x11")
endfunction()
