# AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer for
# every target. Any undefined behaviour aborts instead of being reported and
# skipped, so a test run cannot pass over it.
set(TOVRIK_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
add_compile_options(${TOVRIK_SANITIZER_FLAGS})
add_link_options(${TOVRIK_SANITIZER_FLAGS})
include(${CMAKE_CURRENT_LIST_DIR}/sanitizer-build.cmake)
