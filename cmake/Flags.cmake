# Warnings and sanitizers live on this one private target; every target of the
# project links it with $<BUILD_INTERFACE:...> so it never reaches consumers.
# No -Wnon-virtual-dtor: error kinds have a protected trivial destructor on
# purpose (package-level errors then need no exit-time teardown); deleting
# through a base without a virtual destructor is still caught by -Wall's
# -Wdelete-non-virtual-dtor.
# -ffunction-sections -fdata-sections let the commands' link place each function
# and datum a run touches beside the others (rollup/cmd/CMakeLists.txt).
add_library(chainkit_flags INTERFACE)
target_compile_options(chainkit_flags INTERFACE
  -ffunction-sections -fdata-sections -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual
  -Wimplicit-fallthrough -Wmissing-declarations
  $<$<BOOL:${CHAINKIT_WERROR}>:-Werror>)
# The project's own code includes any header by its path from the source root;
# targets marked CHAINKIT_PUBLIC_ONLY (the examples) see only what users see,
# the public headers under chainkit/ (cmake/Helpers.cmake).
target_include_directories(chainkit_flags INTERFACE
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:CHAINKIT_PUBLIC_ONLY>>>:${PROJECT_SOURCE_DIR}>)

if(CHAINKIT_SANITIZE)
  add_compile_options(-fsanitize=${CHAINKIT_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CHAINKIT_SANITIZE})
endif()
if(CHAINKIT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CHAINKIT_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
