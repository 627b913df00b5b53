# Runs one example; it must exit 0 and, where EXPECTED exists, print exactly it.
#   cmake -DEXE=... -DEXPECTED=... -P run.cmake
execute_process(COMMAND ${EXE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} exited with ${rc}:\n${out}${err}")
endif()
if(EXISTS ${EXPECTED})
  file(READ ${EXPECTED} want)
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "${EXE} printed:\n${out}\nwant (${EXPECTED}):\n${want}")
  endif()
endif()
