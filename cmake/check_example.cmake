# Run by ctest (see tests/cpp/CMakeLists.txt): installs the library from the
# build tree into a scratch prefix, builds examples/cpp against it with
# find_package(qev), runs it on the worked example and checks what it prints.
#   cmake -D settings=<file written at configure time> -D config=<build type> -P check_example.cmake
include(${settings})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

if(NOT config)
  set(config Release)
endif()
set(prefix ${scratch}/prefix)
file(REMOVE_RECURSE ${scratch})

run(${CMAKE_COMMAND} --install ${build_dir} --config ${config} --prefix ${prefix}
    --component qev_development)

set(configure_args -S ${example_source} -B ${scratch}/build -G ${generator}
    -DCMAKE_BUILD_TYPE=${config} -DCMAKE_CXX_COMPILER=${cxx_compiler} -DCMAKE_PREFIX_PATH=${prefix})
# The library's own flags (a sanitizer, say) must reach the program that links it.
if(cxx_flags)
  list(APPEND configure_args -DCMAKE_CXX_FLAGS=${cxx_flags})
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
run(${CMAKE_COMMAND} ${configure_args})
run(${CMAKE_COMMAND} --build ${scratch}/build --config ${config})

find_program(qevinfo NAMES qevinfo qevinfo.exe PATHS ${scratch}/build ${scratch}/build/${config}
             NO_DEFAULT_PATH REQUIRED)
run(${emulator} ${qevinfo} ${vector})
# Windows ends a text stream's lines with CR LF.
string(REPLACE "\r\n" "\n" output "${output}")

set(expected "file            ${vector}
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
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "qevinfo printed:\n${output}\nexpected:\n${expected}")
endif()
message(STATUS "qevinfo, built against the installed package, read ${vector}")
