# Code that must not compile: SOURCE is compiled (syntax only, warnings as
# errors) once per case with -DCASE=<n>. Case 0, the same code done right,
# must compile; every case of CASES ("<n>=<regex>", separated by "|") must
# fail with a message that matches its regex, so that it fails for the reason
# it was written for.
#   cmake -DCXX=... -DROOT=<source root> -DSOURCE=... -DCASES=... -P compile_cases.cmake
string(REPLACE "|" ";" cases "0=;${CASES}")
foreach(case IN LISTS cases)
  string(REGEX REPLACE "=.*" "" n "${case}")
  string(REGEX REPLACE "^[^=]*=" "" want "${case}")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Werror -I${ROOT} -DCASE=${n} ${SOURCE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(n EQUAL 0)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "case 0 of ${SOURCE} does not compile:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "case ${n} of ${SOURCE} compiled")
  elseif(NOT out MATCHES "${want}")
    message(FATAL_ERROR "case ${n} of ${SOURCE} failed without a match for ${want}:\n${out}")
  endif()
endforeach()
