# Compresses the manual page IN into OUT with GZIP (run by the build and when configuring).
# -n leaves out the name and time, so the package's bytes do not depend on when it was built.
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT}.new RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the manual page ${IN}")
endif()
file(RENAME ${OUT}.new ${OUT})
