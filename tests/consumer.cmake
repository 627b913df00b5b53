# The libraries as another project gets them, one STEP at a time:
#   install      install into a fresh prefix: everything under include/chainkit/
#   find_package examples/consumer against the prefix through find_package, which
#                also compiles every installed header on its own
#   pkgconfig    the same source and prefix through pkg-config, no CMake at all
#   cxx17        every installed header below C++20: one clear error, nothing else
#   subproject   the source tree through add_subdirectory: libraries only,
#                nothing installed
# Each build runs the consumer and checks what it printed; consumer_checks.cmake
# looks inside the CMake builds. The consumers
# build without optimisation: only what they link and include is on trial.
#   cmake -DSTEP=... -DBUILD_DIR=... -DSOURCE_DIR=... -DPROJECT_DIR=... -DWORK_DIR=...
#         -DCXX=... -DFLAGS=... -P consumer.cmake
set(prefix ${WORK_DIR}/prefix)
set(want "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n387 010203\n")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_output how exe)
  step(${exe})
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "consumer (${how}) printed:\n${out}\nwant:\n${want}")
  endif()
endfunction()

# Configures examples/consumer in dir with the given options and builds target.
function(consumer_build dir target)
  file(REMOVE_RECURSE ${dir})
  step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G Ninja -DCMAKE_BUILD_TYPE=
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DCMAKE_PROJECT_app_INCLUDE=${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake ${ARGN})
  step(${CMAKE_COMMAND} --build ${dir} --parallel 8 --target ${target})
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${prefix})
  step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  # One top-level folder of the package's own name; no generic ones such as
  # include/platform or include/common.
  file(GLOB top RELATIVE ${prefix}/include ${prefix}/include/*)
  if(NOT top STREQUAL "chainkit")
    message(FATAL_ERROR "installed under include/: ${top}; want chainkit alone")
  endif()

elseif(STEP STREQUAL "find_package")
  consumer_build(${WORK_DIR}/installed all -DCMAKE_PREFIX_PATH=${prefix}
    -DHEADER_ROOT=${prefix}/include)
  expect_output("find_package" ${WORK_DIR}/installed/app)

elseif(STEP STREQUAL "pkgconfig")
  # The way a Makefile would use it: the flags pkg-config gives and no
  # others, the language standard included.
  file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --cflags --libs chainkit)
  string(STRIP "${out}" pc)
  separate_arguments(pc UNIX_COMMAND "${pc}")
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  step(${CXX} ${flags} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pkgconfig-consumer ${pc})
  expect_output("pkg-config" ${WORK_DIR}/pkgconfig-consumer)

elseif(STEP STREQUAL "cxx17")
  file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.hpp)
  if(NOT headers)
    message(FATAL_ERROR "no headers installed under ${prefix}/include")
  endif()
  foreach(h IN LISTS headers)
    file(WRITE ${WORK_DIR}/cxx17.cpp "#include \"${h}\"\n")
    execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${prefix}/include ${WORK_DIR}/cxx17.cpp
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${out}")
    list(FILTER errors EXCLUDE REGEX "chainkit needs C\\+\\+20")
    if(rc EQUAL 0 OR NOT out MATCHES "chainkit needs C\\+\\+20" OR errors)
      message(FATAL_ERROR "${h} below C++20 (status ${rc}) gave:\n${out}\n"
        "want the one error \"chainkit needs C++20 or later\", first and alone")
    endif()
  endforeach()

elseif(STEP STREQUAL "subproject")
  # Defines libraries alone (consumer_checks.cmake), of which the consumer's
  # build compiles the ones it links; installs nothing.
  consumer_build(${WORK_DIR}/subproject app -DCHAINKIT_SOURCE_DIR=${PROJECT_DIR})
  expect_output("add_subdirectory" ${WORK_DIR}/subproject/app)
  file(REMOVE_RECURSE ${WORK_DIR}/subproject-prefix)
  step(${CMAKE_COMMAND} --install ${WORK_DIR}/subproject --prefix ${WORK_DIR}/subproject-prefix)
  if(EXISTS ${WORK_DIR}/subproject-prefix)
    file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/subproject-prefix ${WORK_DIR}/subproject-prefix/*)
    if(installed)
      message(FATAL_ERROR "the chainkit subproject installed files:\n${installed}")
    endif()
  endif()

else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
