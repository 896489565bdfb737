# How the test programs are compiled. They are built for compile speed, not run speed: what they
# drive (the client, the local service, cpp-httplib, the core library the unit tests link) keeps
# the build's flags, and the tests' own code spends its time waiting on those. Unoptimised, and
# with the headers their files share parsed once per build, the test files build in about a
# third of the time, which is most of a build with tests. _FORTIFY_SOURCE needs optimisation, so
# it is dropped for them; the sanitizers stay, as everywhere else in a sanitizer build.
#
# kelvane_test_program(TARGET): TARGET's own files compile at -O0 with one precompiled header of
# GoogleTest, cpp-httplib's declarations, nlohmann/json and the standard headers most test files
# read, made for the first test program and used by every other. A precompiled header serves
# only files compiled with the same definitions, so every test program gets all of these: the
# programs and directories the tests use.
function(kelvane_test_program target)
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
  target_compile_definitions(${target} PRIVATE
    KELVANE_BIN="$<TARGET_FILE:kelvane>"
    KELVANE_LOCALSERVICE_BIN="$<TARGET_FILE:kelvane-localservice>"
    KELVANE_FSSHIM="$<TARGET_FILE:kelvane_fsshim>"
    KELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVANE_DOC_BUILD_DIR="${PROJECT_BINARY_DIR}/doc")
  get_property(first GLOBAL PROPERTY KELVANE_TEST_PCH_TARGET)
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    set_property(GLOBAL PROPERTY KELVANE_TEST_PCH_TARGET ${target})
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <httplib.h> <nlohmann/json.hpp>
      <chrono> <filesystem> <functional> <map> <string> <thread> <vector>)
  endif()
endfunction()
