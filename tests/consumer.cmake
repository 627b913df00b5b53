# The libraries as another project gets them, three ways: installed into a
# fresh prefix and found with find_package (which also compiles every
# installed header on its own), the same prefix through pkg-config with no
# CMake at all, and the source tree through add_subdirectory. Each build runs
# tests/consumer and checks what it printed.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPROJECT_DIR=... -DWORK_DIR=... -DCXX=... -DFLAGS=...
#         -P consumer.cmake
file(REMOVE_RECURSE ${WORK_DIR})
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

function(consumer_build dir)
  step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    ${ARGN})
  step(${CMAKE_COMMAND} --build ${dir} --parallel 8)
endfunction()

# find_package against the installed tree.
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
consumer_build(${WORK_DIR}/installed -DCMAKE_PREFIX_PATH=${prefix} -DHEADER_ROOT=${prefix}/include)
expect_output("find_package" ${WORK_DIR}/installed/consumer)

# pkg-config, the way a Makefile would use it.
file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --cflags --libs chainkit)
string(STRIP "${out}" pc)
separate_arguments(pc UNIX_COMMAND "${pc}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
step(${CXX} -std=c++20 ${flags} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pkgconfig-consumer ${pc})
expect_output("pkg-config" ${WORK_DIR}/pkgconfig-consumer)

# add_subdirectory of the sources: builds what the consumer links and nothing
# else, and installs nothing.
consumer_build(${WORK_DIR}/subproject -DCHAINKIT_SOURCE_DIR=${PROJECT_DIR})
expect_output("add_subdirectory" ${WORK_DIR}/subproject/consumer)
step(${CMAKE_COMMAND} --install ${WORK_DIR}/subproject --prefix ${WORK_DIR}/subproject-prefix)
if(EXISTS ${WORK_DIR}/subproject-prefix)
  file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/subproject-prefix ${WORK_DIR}/subproject-prefix/*)
  if(installed)
    message(FATAL_ERROR "the chainkit subproject installed files:\n${installed}")
  endif()
endif()
