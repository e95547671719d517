# Run by ctest (see tests/cpp/CMakeLists.txt): installs the library from the
# build tree into a scratch prefix, builds an example against it with
# find_package(qev), runs it on the worked example and checks what it prints.
#   cmake -D settings=<file written at configure time> -D config=<build type>
#         -D example=cpp|c -P check_example.cmake
# cpp: examples/cpp's qevinfo, linking the static library. c: examples/c's
# qevcopy, C99 built by cc with every warning an error, linking the shared one.
include(${settings})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}${err}")
  endif()
  # Windows ends a text stream's lines with CR LF.
  string(REPLACE "\r\n" "\n" out "${out}")
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(check_output program expected)
  if(NOT output STREQUAL expected)
    message(FATAL_ERROR "${program} printed:\n${output}\nexpected:\n${expected}")
  endif()
endfunction()

if(NOT config)
  set(config Release)
endif()
set(scratch ${scratch}/${example})
set(prefix ${scratch}/prefix)
file(REMOVE_RECURSE ${scratch})

run(${CMAKE_COMMAND} --install ${build_dir} --config ${config} --prefix ${prefix}
    --component qev_development)

set(configure_args -S ${source_dir}/examples/${example} -B ${scratch}/build -G ${generator}
    -DCMAKE_BUILD_TYPE=${config} -DCMAKE_PREFIX_PATH=${prefix})
if(example STREQUAL "c")
  set(program qevcopy)
  # The library's own flags (a sanitizer, say) must reach the program that links it.
  list(APPEND configure_args "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror ${cxx_flags}")
  if(NOT toolchain)
    list(APPEND configure_args -DCMAKE_C_COMPILER=cc)
  endif()
else()
  set(program qevinfo)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${cxx_compiler})
  if(cxx_flags)
    list(APPEND configure_args -DCMAKE_CXX_FLAGS=${cxx_flags})
  endif()
endif()
if(exe_linker_flags)
  list(APPEND configure_args -DCMAKE_EXE_LINKER_FLAGS=${exe_linker_flags})
endif()
if(make_program)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${make_program})
endif()
if(toolchain)
  # A cross toolchain looks for packages under its root paths only.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_FIND_ROOT_PATH=${prefix})
endif()
if(emulator MATCHES "wine")
  # Where wine's programs find the DLL of the shared core.
  set(ENV{WINEPATH} "${prefix}/bin")
endif()
run(${CMAKE_COMMAND} ${configure_args})
run(${CMAKE_COMMAND} --build ${scratch}/build --config ${config})
find_program(built NAMES ${program} ${program}.exe PATHS ${scratch}/build ${scratch}/build/${config}
             NO_DEFAULT_PATH REQUIRED)

if(example STREQUAL "cpp")
  run(${emulator} ${built} ${vector})
  check_output(qevinfo "file            ${vector}
version         1
width           3
height          2
bits_per_pixel  32
bytes_per_pixel 4
compressed      1
min             10
max             59
mean            35.000
")
  message(STATUS "qevinfo, built against the installed package, read ${vector}")
  return()
endif()

# A copy, which reads back the same; then a damaged file, refused with the
# library's message.
set(copy ${scratch}/copy.qev)
run(${emulator} ${built} ${vector} ${copy})
check_output(qevcopy "file            ${vector}
size            3 x 2
stored in       1 byte: 2, 2 bytes: 0, 4 bytes: 0
written         ${copy}, 59 bytes
")
run(${emulator} ${built} ${copy} ${scratch}/again.qev)
check_output(qevcopy "file            ${copy}
size            3 x 2
stored in       1 byte: 2, 2 bytes: 0, 4 bytes: 0
written         ${scratch}/again.qev, 59 bytes
")
execute_process(COMMAND ${emulator} ${built} ${bad_vector} ${scratch}/not-written.qev
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(expected "qevcopy: ${bad_vector}: unrecogonized LUT value\n")
if(NOT status EQUAL 1 OR NOT errors STREQUAL expected OR EXISTS ${scratch}/not-written.qev)
  message(FATAL_ERROR "qevcopy on ${bad_vector} ended with ${status}, printing\n${output}${errors}\n"
                      "instead of 1 and\n${expected}")
endif()
message(STATUS "qevcopy, C99 built against the installed package, copied ${vector} and refused ${bad_vector}")
