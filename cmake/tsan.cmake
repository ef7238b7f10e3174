# ThreadSanitizer for every target (it cannot be combined with ASan). A race
# aborts the run instead of being reported and passed over.
set(TOVRIK_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
add_compile_options(${TOVRIK_TSAN_FLAGS})
add_link_options(${TOVRIK_TSAN_FLAGS})
include(${CMAKE_CURRENT_LIST_DIR}/sanitizer-build.cmake)
