# Run by ctest (see tests/cpp/CMakeLists.txt): lists what of Linux's own the
# library calls or names, and fails if it is any.
#   cmake -D nm=<nm> -D library=<libqev.a> -P check_portable.cmake
#
# The portable platform layer must run where POSIX alone is given; the Linux
# one must be found out by the same check, which is how the check is checked.
execute_process(COMMAND ${nm} -u ${library} RESULT_VARIABLE status OUTPUT_VARIABLE undefined
                ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${nm} -u ${library} failed: ${error}")
endif()
set(found "")
# CPU affinity, read-ahead advice (macOS has none) and the glibc helper
# behind CPU_COUNT.
foreach(call sched_getaffinity pthread_getaffinity_np __sched_cpucount posix_fadvise
             posix_fadvise64)
  if(undefined MATCHES "[ \n]U ${call}\n")
    list(APPEND found ${call})
  endif()
endforeach()
# Unnamed files are linked into place through this folder.
file(STRINGS ${library} proc_names REGEX "/proc/self/fd")
if(proc_names)
  list(APPEND found "/proc/self/fd")
endif()
if(found)
  list(JOIN found ", " found)
  message(NOTICE "the library uses what Linux alone gives: ${found}")
  message(FATAL_ERROR "not portable (above)")
endif()
message(STATUS "the library uses nothing that Linux alone gives")
