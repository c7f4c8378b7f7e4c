# Sanitizer builds: a second configuration of this same project, built with
# clang into its own folder (the Makefile's build-san and build-tsan):
#   address  AddressSanitizer and UndefinedBehaviorSanitizer with every report
#            fatal, plus libFuzzer's coverage hooks so the fuzz targets in
#            tests/fuzz can steer by what the plug-in's code does;
#   thread   ThreadSanitizer (it cannot share a build with AddressSanitizer).
# -O1 keeps compiling and fuzzing quick; line tables make the reports readable.
# Included before any target, so the flags reach every one of them.

set(VELOUR_SANITIZE "" CACHE STRING "Sanitizer configuration: empty (none), address or thread")
if(NOT VELOUR_SANITIZE)
    return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELOUR_SANITIZE needs clang (the Makefile uses clang++-19)")
endif()
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only -DNDEBUG")
add_compile_options(-fno-omit-frame-pointer)
if(VELOUR_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=address,undefined)
elseif(VELOUR_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread)
    add_link_options(-fsanitize=thread)
else()
    message(FATAL_ERROR "VELOUR_SANITIZE must be empty, address or thread, not ${VELOUR_SANITIZE}")
endif()
