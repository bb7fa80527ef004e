include(GoogleTest)

# live_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable; its cases are listed when ctest runs, so a build
# never executes test binaries. Labels: every test is "unit" or "e2e"; tests of
# concurrent code also carry "concurrent" and run under ThreadSanitizer. Labels
# apply to every test of the folder.
function(live_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    if(LIVE_SANITIZE MATCHES "thread")
        target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.cpp)
    endif()
    live_warnings(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Labels go on the folder: a list of them does not survive the way into the
    # tests that discovery creates.
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT ${T_TIMEOUT}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# live_node_test(<name> <script> <labels> <timeout> [env...])
# A test script run by Node (LIVE_NODE, found by the caller), with the
# binaries the end-to-end ones start in its environment: REPLAY_BIN, LIVE_BIN.
function(live_node_test name script labels timeout)
    add_test(NAME ${name} COMMAND ${LIVE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/${script})
    set(environment "REPLAY_BIN=$<TARGET_FILE:replay-tool>;LIVE_BIN=$<TARGET_FILE:live>")
    foreach(extra IN LISTS ARGN)
        string(APPEND environment ";${extra}")
    endforeach()
    set_tests_properties(${name} PROPERTIES
        LABELS "${labels}" TIMEOUT ${timeout} ENVIRONMENT "${environment}")
endfunction()
