# Hash and Address literals with bad text do not compile: each case of
# bad_literal.cpp is compiled (syntax only) and must fail, naming the check
# that refused it; case 0, the same literals with good text, must compile.
#   cmake -DCXX=... -DROOT=<source root> -DSOURCE=bad_literal.cpp -P bad_literals.cmake
set(count "hexLiteralNeeds0xAndExactlyTheTypesDigitCount")
set(digit "hexLiteralHoldsANonHexDigit")
foreach(case IN ITEMS "0;compiles" "1;${count}" "2;${count}" "3;${digit}" "4;${count}" "5;${digit}")
  list(GET case 0 n)
  list(GET case 1 want)
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${ROOT} -DCASE=${n} ${SOURCE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(n EQUAL 0)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "good literals do not compile:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "case ${n} compiled, but its literal is bad")
  elseif(NOT out MATCHES "${want}")
    message(FATAL_ERROR "case ${n} failed without naming ${want}:\n${out}")
  endif()
endforeach()
