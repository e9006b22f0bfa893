# One interface target that every target links: warnings and sanitizers.
add_library(project_settings INTERFACE)
target_compile_options(project_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(CHATRELAY_WERROR)
  target_compile_options(project_settings INTERFACE -Werror)
endif()

# GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete
# at -O1, and once the sanitizers change inlining. Without that warning: the
# sanitizer builds (at -O1, CMakePresets.json) and the load kit (at -O1 in
# every build); the plain build at -O2 keeps it.
set(CHATRELAY_O1_WARNINGS -Wno-mismatched-new-delete)
if(NOT CHATRELAY_SANITIZE STREQUAL "")
  target_compile_options(project_settings INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${CHATRELAY_O1_WARNINGS}>")
endif()

if(CHATRELAY_SANITIZE STREQUAL "asan-ubsan")
  target_compile_options(project_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # clang 14 cannot emit the call-type check inside coroutine frames
  # ("Cannot represent a difference across sections"); the server is built on coroutines.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(project_settings INTERFACE -fno-sanitize=function)
  endif()
  target_link_options(project_settings INTERFACE -fsanitize=address,undefined)
elseif(CHATRELAY_SANITIZE STREQUAL "tsan")
  target_compile_options(project_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  # TSan does not model the standalone fences Asio uses; GCC warns about each.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(project_settings INTERFACE -Wno-tsan)
  endif()
  target_link_options(project_settings INTERFACE -fsanitize=thread)
elseif(NOT CHATRELAY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CHATRELAY_SANITIZE must be empty, asan-ubsan or tsan")
endif()

# Sources of a folder's library: every .cpp but main.cpp, so that new units need no list edits.
function(chatrelay_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Tests and their helpers are not optimised: in every build the optimiser's
# time is spent on the code under test, and at -O0 the tests compile in about
# a quarter less time than at -O1, while they run as fast, since they wait on
# servers, disks and timers. Line tables still name each frame.
function(chatrelay_test_code target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
  set_target_properties(${target} PROPERTIES CHATRELAY_NO_COVERAGE ON)
endfunction()
