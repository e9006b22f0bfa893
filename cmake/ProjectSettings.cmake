# One interface target that every target links: warnings and sanitizers.
add_library(project_settings INTERFACE)
target_compile_options(project_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(CHATRELAY_WERROR)
  target_compile_options(project_settings INTERFACE -Werror)
endif()

if(CHATRELAY_SANITIZE STREQUAL "asan-ubsan")
  target_compile_options(project_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete
  # once the sanitizers change inlining.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(project_settings INTERFACE -Wno-mismatched-new-delete)
  endif()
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

# Tests and their helpers are optimised less than the code they test: in the
# default build the optimiser's time is spent where it is measured, and the
# tests compile in about half the time. Line tables still name each frame.
# At -O1 GCC 12 takes Asio's coroutine frame allocator for a mismatched
# new/delete, as in the sanitizer builds.
function(chatrelay_test_code target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Wno-mismatched-new-delete>")
  endif()
endfunction()
