# Runs one example; it must exit 0 and, where EXPECTED exists, print exactly it.
#   cmake -DEXE=... -DEXPECTED=... [-DMASK=regex -DMASK_WITH=replacement] -P run.cmake
# MASK replaces what differs from run to run (a rate over the run's time).
execute_process(COMMAND ${EXE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} exited with ${rc}:\n${out}${err}")
endif()
if(DEFINED MASK)
  string(REGEX REPLACE "${MASK}" "${MASK_WITH}" out "${out}")
endif()
if(EXISTS ${EXPECTED})
  file(READ ${EXPECTED} want)
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "${EXE} printed:\n${out}\nwant (${EXPECTED}):\n${want}")
  endif()
endif()
