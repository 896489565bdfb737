# How the test programs are compiled. They are built for compile speed, not run speed: what they
# drive (the client, the local service, cpp-httplib, the core library the unit tests link) keeps
# the build's flags, and the tests' own code spends its time waiting on those. Unoptimised, and
# with the headers their files share parsed once per program, the test files build in about a
# third of the time, which is most of a build with tests. _FORTIFY_SOURCE needs optimisation, so
# it is dropped for them; the sanitizers stay, as everywhere else in a sanitizer build.
#
# kelvane_test_program(TARGET [HEADER...]): TARGET's own files compile at -O0 and share a
# precompiled header of GoogleTest, the standard headers most test files read, and each HEADER.
function(kelvane_test_program target)
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <chrono> <filesystem> <functional> <map> <string> <thread> <vector> ${ARGN})
endfunction()
