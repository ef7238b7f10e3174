# ccache as the compiler launcher: the same sources are compiled in several
# build folders (tests, deepin 25's libraries, sanitizers, fuzzers, package)
# and again in every fresh clone. Paths under the source tree are hashed
# relative to it (CCACHE_BASEDIR), and the debug info names the tree ".", so
# that a clone in another folder reuses the objects of this one. The build
# folder is left out of the hash (CCACHE_NOHASHDIR): with -g ccache hashes
# it for the debug info's compile directory, and build and build-deepin25
# then compiled the process layer, the probes and their tests twice with
# the same command. The debug info's paths stay right: the compile
# directory is under the tree (".") and the sources are named from it.
option(TOVRIK_CCACHE "Compile through ccache when it is installed" ON)
if(TOVRIK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(TOVRIK_CCACHE_PROGRAM ccache)
    if(TOVRIK_CCACHE_PROGRAM)
        set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
            ${TOVRIK_CCACHE_PROGRAM})
        set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
        add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
    endif()
endif()
