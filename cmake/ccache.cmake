# ccache as the compiler launcher: the same sources are compiled in several
# build folders (tests, sanitizers, fuzzers, package, lint) and again in every
# fresh clone. Paths under the source tree are hashed relative to it
# (CCACHE_BASEDIR), and the debug info names the tree ".", so that a clone in
# another folder reuses the objects of this one.
option(TOVRIK_CCACHE "Compile through ccache when it is installed" ON)
if(TOVRIK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(TOVRIK_CCACHE_PROGRAM ccache)
    if(TOVRIK_CCACHE_PROGRAM)
        set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${TOVRIK_CCACHE_PROGRAM})
        set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
        add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
    endif()
endif()
