# Build options shared by every target of the project.

set(LIVE_SANITIZE "" CACHE STRING
    "Sanitizers for the whole build: empty, 'address,undefined' or 'thread'")
set(LIVE_UPSTREAM_BASE "upstream.invalid/signalr" CACHE STRING
    "Host (optionally with :port) and path of the upstream hub, without scheme")
option(LIVE_BUILD_BENCHMARKS "Build the benchmarks under bench/" ON)
option(LIVE_WERROR "Treat the project's warnings as errors" OFF)
option(LIVE_IO_URING "Asio on io_uring instead of epoll (needs liburing)" OFF)

find_program(LIVE_CCACHE ccache)
if(LIVE_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${LIVE_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${LIVE_CCACHE})
endif()

if(LIVE_SANITIZE)
    add_compile_options(-fsanitize=${LIVE_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${LIVE_SANITIZE})
    # Load tests scale their counts down where every operation runs several
    # times slower.
    add_compile_definitions(LIVE_SANITIZED=1)
    if(LIVE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ warns that ThreadSanitizer does not see the fences that
        # Asio's completion handlers inline from libstdc++: not the project's
        # code, and nothing it can change, so that one stays a warning.
        add_compile_options(-Wno-error=tsan)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # At -O1 with the sanitizers' instrumentation, g++ 12 takes the moves
        # of a std::variant holding a shared_ptr for reads of uninitialised
        # memory (a known false positive of -Wmaybe-uninitialized). The
        # optimised build, uninstrumented, still treats it as an error.
        add_compile_options(-Wno-error=maybe-uninitialized)
    endif()
    if(LIVE_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()

# Warnings for the project's own code; third-party headers come in as system
# headers and stay quiet.
function(live_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${LIVE_WERROR}>:-Werror>)
endfunction()

function(live_add_subdirectories parent)
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
