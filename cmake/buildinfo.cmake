# The build texts shown by `kelvane -V`: the commit of the source and the time it was first
# built. They are written at configure time, and CMake configures again whenever one of the git
# files that name the checked-out commit changes; the generated file is rewritten only when the
# commit differs from the one it holds. So a build of an unchanged commit rebuilds nothing, and a
# new commit recompiles one small file and relinks only the program that shows it.
function(kelvane_write_buildinfo src out)
  set(commit "0000000000000000000000000000000000000000")
  set(watch "")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${src}" rev-parse HEAD
                    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
      string(LENGTH "${rev}" rev_len)
      if(rev_len EQUAL 40)
        set(commit "${rev}")
      endif()
    endif()
    # A worktree has a git directory of its own (HEAD, reflog) and a common one (refs).
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${src}" rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${src}" rev-parse --path-format=absolute --git-common-dir
                    OUTPUT_VARIABLE common_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${src}" symbolic-ref -q HEAD
                    OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(candidates "")
    if(git_dir)
      list(APPEND candidates "${git_dir}/HEAD" "${git_dir}/logs/HEAD")
    endif()
    if(common_dir)
      list(APPEND candidates "${common_dir}/packed-refs")
      if(ref)
        list(APPEND candidates "${common_dir}/${ref}")
      endif()
    endif()
    # Only files that exist: a missing one would make every build configure again.
    foreach(f IN LISTS candidates)
      if(EXISTS "${f}")
        list(APPEND watch "${f}")
      endif()
    endforeach()
  endif()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watch})

  if(EXISTS "${out}")
    file(READ "${out}" old)
    if(old MATCHES "CommitID = \"${commit}\"")
      return()
    endif()
  endif()
  string(TIMESTAMP build_time "%Y-%m-%d-UTC/%H:%M:%S" UTC)
  file(WRITE "${out}" "// Generated when the commit changes.\nnamespace utils {\n"
                      "extern const char* const BuildTime = \"${build_time}\";\n"
                      "extern const char* const CommitID = \"${commit}\";\n}  // namespace utils\n")
endfunction()
