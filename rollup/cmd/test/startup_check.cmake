# Fails when calldata-test links work that runs before main: iostream's static
# set-up, which builds the C++ locale (as much work as the whole rest of
# start-up), or libgcc's CPU model probe, whose CPUID instructions trap to the
# hypervisor on a virtual machine (glibc's own findings serve instead).
#   cmake -DNM=... -DEXE=... -P startup_check.cmake
execute_process(COMMAND ${NM} ${EXE} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${EXE} failed")
endif()
foreach(pair IN ITEMS "_ZNSt8ios_base4InitC1Ev=iostream" "__cpu_indicator_init=libgcc's CPU probe")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 sym)
  list(GET pair 1 what)
  string(FIND "${syms}" " ${sym}\n" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "calldata-test links ${sym}: some library pulls in ${what}")
  endif()
endforeach()
