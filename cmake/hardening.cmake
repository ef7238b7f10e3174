# Debian's hardening flags (what dpkg-buildflags gives for hardening=+all on
# Debian 12) for the code that ships: the libraries of src/, the program and
# its accessibility module, in every build but the sanitizers' (FORTIFY's
# checked copies of the string functions would stand between ASan and the
# accesses it checks). The tests then run the objects that the package ships,
# and the package's build (scripts/deb) takes them from ccache instead of
# compiling them again. The tests' own code is not shipped and not hardened.
add_library(tovrik-hardening INTERFACE)
if(NOT TOVRIK_SANITIZE AND NOT TOVRIK_TSAN)
    target_compile_options(tovrik-hardening INTERFACE
        -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
    target_compile_definitions(tovrik-hardening INTERFACE _FORTIFY_SOURCE=2)
    target_link_options(tovrik-hardening INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
