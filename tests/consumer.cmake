# The libraries as another project gets them, one STEP at a time:
#   install      install into a fresh prefix: everything under include/chainkit/
#   find_package examples/consumer against the prefix through find_package, which
#                also compiles every installed header on its own
#   pkgconfig    the same source and prefix through pkg-config, no CMake at all
#   cxx17        every installed header below C++20: one clear error, nothing else
#   subproject   the source tree through add_subdirectory: libraries only,
#                nothing installed
#   component    examples/consumer/components for one COMPONENT through
#                find_package(chainkit COMPONENTS ...): only what it needs is
#                loaded, it links and runs; for metrics also a plugin (a shared
#                module linking log and metrics) that a host loads
#   components_missing  an unknown component, and one whose files are gone
#                from a copy of the prefix: each a clear configure error
#   pkgconfig_packages  every installed .pc file resolves; each component's
#                program builds and runs on its package's flags alone
#   hash_size    a Hash-only program is no larger through pkg-config than
#                through CMake
#   warnings     every installed header, and the component programs that
#                instantiate their templates, compile without a warning under
#                -Wconversion -Wsign-conversion -Wshadow with g++ and clang++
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
  step(${exe} ${ARGN})
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "consumer (${how}) printed:\n${out}\nwant:\n${want}")
  endif()
endfunction()

# What each component's program (examples/consumer/components) prints.
function(component_want component)
  set(hash "0x00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978")
  if(component STREQUAL "common")
    set(w "^${hash} 3 [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  elseif(component STREQUAL "log")
    # logfmt with the caller's stack, the terminal's line with the file, JSON.
    string(CONCAT w "lvl=info msg=component +name=log stack=\\[[^\n]*\n"
      "INFO [^\n]* component +name=log [^\n]*caller=log\\.cpp:[0-9]+\n"
      "{[^\n]*\"msg\":\"component\",\"name\":\"log\"[^\n]*}\n$")
  elseif(component STREQUAL "metrics")
    set(w "^count 3\n$")
  elseif(component STREQUAL "prometheus")
    set(w "\n# TYPE component_prometheus_total counter\ncomponent_prometheus_total 4\n$")
  elseif(component STREQUAL "http")
    set(w "^listening 1\n$")
  elseif(component STREQUAL "message")
    set(w "^387\n$")
  endif()
  set(want "${w}" PARENT_SCOPE)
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
  # Shared libraries are found where a system would have them on its path.
  file(GLOB libdir ${prefix}/lib ${prefix}/lib64)
  expect_output("pkg-config" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/pkgconfig-consumer)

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

elseif(STEP STREQUAL "component")
  set(dir ${WORK_DIR}/component-${COMPONENT})
  file(REMOVE_RECURSE ${dir})
  step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/components -B ${dir} -G Ninja -DCMAKE_BUILD_TYPE=
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    "-DCMAKE_MODULE_LINKER_FLAGS=${FLAGS}" -DCMAKE_PREFIX_PATH=${prefix} -DCOMPONENT=${COMPONENT})
  step(${CMAKE_COMMAND} --build ${dir})
  component_want(${COMPONENT})
  step(${dir}/app)
  if(NOT out MATCHES "${want}")
    message(FATAL_ERROR "the ${COMPONENT} consumer printed:\n${out}\nwant a match for: ${want}")
  endif()
  if(COMPONENT STREQUAL "metrics")
    step(${dir}/host ${dir}/libplugin.so)
    if(NOT out MATCHES "lvl=info msg=plugin +calls=5\nplugin returned 5\n$")
      message(FATAL_ERROR "the plugin's host printed:\n${out}")
    endif()
  endif()

elseif(STEP STREQUAL "components_missing")
  # An unknown name, then the http component taken out of a copy of the prefix.
  file(REMOVE_RECURSE ${WORK_DIR}/missing ${WORK_DIR}/missing-prefix)
  file(COPY ${prefix}/ DESTINATION ${WORK_DIR}/missing-prefix)
  file(GLOB_RECURSE http_targets ${WORK_DIR}/missing-prefix/chainkit-metrics_http-targets*.cmake)
  file(REMOVE ${http_targets})
  foreach(case "nosuch;${prefix};chainkit has no component \"nosuch\"; it has: common"
      "http;${WORK_DIR}/missing-prefix;chainkit's component \"http\" is not installed")
    list(GET case 0 component)
    list(GET case 1 where)
    list(GET case 2 message)
    file(REMOVE_RECURSE ${WORK_DIR}/missing)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/components -B ${WORK_DIR}/missing
      -G Ninja -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${where} -DCOMPONENT=${component}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REGEX REPLACE "[ \n]+" " " flat "${out}")
    string(FIND "${flat}" "${message}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "COMPONENTS ${component} (status ${rc}) gave:\n${out}\nwant: ${message}")
    endif()
  endforeach()

elseif(STEP STREQUAL "pkgconfig_packages")
  file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  file(GLOB pcs RELATIVE ${pcdir} ${pcdir}/*.pc)
  foreach(pc IN LISTS pcs)
    string(REGEX REPLACE "\\.pc$" "" name ${pc})
    step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --cflags --libs ${name})
    step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --static --libs ${name})
  endforeach()
  file(GLOB libdir ${prefix}/lib ${prefix}/lib64)
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  foreach(case common=common log=log metrics=metrics prometheus=prometheus http=metrics_http
      message=message)
    string(REPLACE "=" ";" case ${case})
    list(GET case 0 component)
    list(GET case 1 package)
    step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --cflags --libs chainkit-${package})
    string(STRIP "${out}" pc)
    separate_arguments(pc UNIX_COMMAND "${pc}")
    set(exe ${WORK_DIR}/pkgconfig-${component})
    step(${CXX} ${flags} ${SOURCE_DIR}/components/${component}.cpp -o ${exe} ${pc})
    component_want(${component})
    step(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${exe})
    if(NOT out MATCHES "${want}")
      message(FATAL_ERROR "chainkit-${package} through pkg-config printed:\n${out}\nwant: ${want}")
    endif()
  endforeach()

elseif(STEP STREQUAL "hash_size")
  file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} pkg-config --cflags --libs chainkit-common)
  string(STRIP "${out}" pc)
  separate_arguments(pc UNIX_COMMAND "${pc}")
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  step(${CXX} ${flags} ${SOURCE_DIR}/components/hash.cpp -o ${WORK_DIR}/hash-pkgconfig ${pc})
  # The same program the CMake way: the common component's build, hash.cpp
  # in place of its own source.
  set(dir ${WORK_DIR}/hash-cmake)
  file(REMOVE_RECURSE ${dir})
  file(COPY ${SOURCE_DIR}/components/CMakeLists.txt DESTINATION ${dir}/src)
  file(COPY_FILE ${SOURCE_DIR}/components/hash.cpp ${dir}/src/common.cpp)
  step(${CMAKE_COMMAND} -S ${dir}/src -B ${dir}/build -G Ninja -DCMAKE_BUILD_TYPE=
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCOMPONENT=common)
  step(${CMAKE_COMMAND} --build ${dir}/build)
  file(SIZE ${WORK_DIR}/hash-pkgconfig pc_size)
  file(SIZE ${dir}/build/app cmake_size)
  message(STATUS "a Hash-only program: ${pc_size} bytes through pkg-config, ${cmake_size} through CMake")
  if(pc_size GREATER cmake_size)
    message(FATAL_ERROR "a Hash-only program is ${pc_size} bytes through pkg-config, "
      "${cmake_size} through CMake")
  endif()

elseif(STEP STREQUAL "warnings")
  file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.hpp)
  # All at once (each compiles alone in the find_package step).
  set(all "")
  foreach(h IN LISTS headers)
    string(APPEND all "#include \"${h}\"\n")
  endforeach()
  file(WRITE ${WORK_DIR}/warnings.cpp "${all}")
  set(sources ${WORK_DIR}/warnings.cpp)
  file(GLOB programs ${SOURCE_DIR}/components/*.cpp ${SOURCE_DIR}/main.cpp)
  find_program(clang NAMES clang++ clang++-19 clang++-14)
  foreach(cxx IN ITEMS g++ ${clang})
    foreach(source IN LISTS sources programs)
      step(${cxx} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
        -Wshadow -Werror -I${prefix}/include ${source})
    endforeach()
  endforeach()

else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
