# Fails when calldata-test links iostream's static set-up, which runs before
# main and builds the C++ locale: as much work as the whole rest of start-up.
#   cmake -DNM=... -DEXE=... -P startup_check.cmake
execute_process(COMMAND ${NM} ${EXE} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${EXE} failed")
endif()
foreach(sym IN ITEMS _ZNSt8ios_base4InitC1Ev)
  string(FIND "${syms}" " ${sym}\n" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "calldata-test links ${sym}: some library pulls in iostream")
  endif()
endforeach()
