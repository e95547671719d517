# Run by ctest (see tests/cpp/CMakeLists.txt): checks that lib/ stays in its
# layers, which CONTRIBUTING.md describes.
#   cmake -D lib=<folder> -P check_layers.cmake
#
# Each folder of lib/ has a rank: platform/ (what the operating system and
# the compiler give) at the bottom, then format/, io/, threads/ and simd/,
# then decode/ and encode/ side by side; sources directly in lib/ and any
# folder not listed here are at the top. A source may include one of its own
# folder, or of a folder of a lower rank: never one beside its own
# (decode/ and encode/ never include each other) or above it. The public
# header may be included from anywhere. Outside platform/, no source names
# a system header (a .h other than the processor's intrinsics) or a
# compiler's own construct.
if(NOT lib)
  message(FATAL_ERROR "usage: cmake -D lib=<folder> -P check_layers.cmake")
endif()

set(rank_platform 0)
set(rank_format 1)
set(rank_io 1)
set(rank_threads 1)
set(rank_simd 1)
set(rank_decode 2)
set(rank_encode 2)
set(top_rank 3)

# The rank of the folder that a path relative to lib/ lies in, and the folder.
function(layer_of path out_rank out_folder)
  if(path MATCHES "^([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(DEFINED rank_${folder})
      set(${out_rank} ${rank_${folder}} PARENT_SCOPE)
    else()
      set(${out_rank} ${top_rank} PARENT_SCOPE)
    endif()
  else()
    set(folder "")
    set(${out_rank} ${top_rank} PARENT_SCOPE)
  endif()
  set(${out_folder} "${folder}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${lib} ${lib}/*.hpp ${lib}/*.cpp ${lib}/*.h ${lib}/*.c)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources in ${lib}")
endif()
set(problems "")
foreach(source IN LISTS sources)
  layer_of(${source} rank folder)
  file(STRINGS ${lib}/${source} lines)
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    set(where "${source}:${line_number}")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(included ${CMAKE_MATCH_1})
      if(included MATCHES "^qev/")
        continue()
      endif()
      layer_of(${included} included_rank included_folder)
      if(NOT included_folder STREQUAL folder AND NOT included_rank LESS rank)
        if(included_rank EQUAL rank)
          string(APPEND problems "${where}: includes ${included}, of a layer beside its own\n")
        else()
          string(APPEND problems "${where}: includes ${included}, of a layer above its own\n")
        endif()
      endif()
    elseif(NOT folder STREQUAL "platform")
      set(system_header "")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+\\.h)>")
        set(system_header ${CMAKE_MATCH_1})
      endif()
      if(system_header AND NOT system_header MATCHES "intrin\\.h$")
        string(APPEND problems "${where}: includes the system header <${system_header}>, which only platform/ may include\n")
      elseif(line MATCHES "(__attribute__|__builtin_[a-z_]*|__declspec|__x86_64__|_M_X64)")
        string(APPEND problems "${where}: uses ${CMAKE_MATCH_1}, which platform/compiler.hpp names for every compiler\n")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  # One line each, unwrapped.
  message(NOTICE "${problems}")
  message(FATAL_ERROR "lib/ leaves its layers (above)")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources of lib/ keep to their layers")
