# Writes the simulator's tables that follow the toolkit's headers, so that they
# grow with the toolkit instead of being typed: X-macro lists of the device
# attributes of both APIs and of the CUPTI callback ids with the function each
# names. Inputs: INCLUDE (the toolkit's include directory), OUT.

# Every `NAME = VALUE` enumerator of the enum that starts at `start` and ends at `stop`
# in `file`, as "NAME;VALUE;NAME;VALUE...", skipping names matching `skip`.
function(enumerators file start stop skip out)
  file(READ ${INCLUDE}/${file} text)
  string(FIND "${text}" "${start}" from)
  if(from EQUAL -1)
    message(FATAL_ERROR "${start} not found in ${file}")
  endif()
  string(SUBSTRING "${text}" ${from} -1 text)
  string(FIND "${text}" "${stop}" to)
  string(SUBSTRING "${text}" 0 ${to} text)
  # Comments may hold anything, '=' and ',' included.
  string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*(0x[0-9a-fA-F]+|[0-9]+)" pairs "${text}")
  set(result "")
  foreach(p ${pairs})
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(.*)$" _ "${p}")
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(NOT name MATCHES "${skip}")
      list(APPEND result ${name} ${value})
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# `macro`(NAME, VALUE[, "FUNCTION"]) for each enumerator; FUNCTION is NAME less
# `prefix` and less the version suffix that matches `suffix`, when given.
function(xlist macro pairs prefix suffix out)
  set(body "#define ${macro}(X) \\\n")
  list(LENGTH pairs n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} name)
    list(GET pairs ${j} value)
    if(prefix)
      string(REGEX REPLACE "^${prefix}" "" fn "${name}")
      if(suffix)
        string(REGEX REPLACE "${suffix}" "" fn "${fn}")
      endif()
      string(APPEND body "  X(${name}, ${value}, \"${fn}\") \\\n")
    else()
      string(APPEND body "  X(${name}, ${value}) \\\n")
    endif()
  endforeach()
  string(APPEND body "\n\n")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

set(header "// Generated from the toolkit's headers in ${INCLUDE} by gen_tables.cmake.\n#pragma once\n\n")

enumerators(cuda.h "typedef enum CUdevice_attribute_enum" "} CUdevice_attribute;" "_MAX$" drv)
xlist(SIMGPU_DRIVER_ATTRIBUTES "${drv}" "" "" body)
string(APPEND header "${body}")

enumerators(driver_types.h "enum __device_builtin__ cudaDeviceAttr" "};" "^cudaDevAttrMax$" rt)
xlist(SIMGPU_RUNTIME_ATTRIBUTES "${rt}" "" "" body)
string(APPEND header "${body}")

# The runtime's ids name versions (cudaLaunchKernel_v7000); the function is
# the name without it. The driver's name the exported function itself.
enumerators(cupti_runtime_cbid.h "typedef enum CUpti_runtime_api_trace_cbid_enum" "} CUpti_runtime_api_trace_cbid"
  "_(INVALID|SIZE|FORCE_INT)$" rcb)
xlist(SIMGPU_RUNTIME_CALLBACKS "${rcb}" "CUPTI_RUNTIME_TRACE_CBID_" "_v[0-9]+$" body)
string(APPEND header "${body}")

enumerators(cupti_driver_cbid.h "typedef enum CUpti_driver_api_trace_cbid_enum" "} CUpti_driver_api_trace_cbid"
  "_(INVALID|SIZE|FORCE_INT)$" dcb)
xlist(SIMGPU_DRIVER_CALLBACKS "${dcb}" "CUPTI_DRIVER_TRACE_CBID_" "" body)
string(APPEND header "${body}")

# Activity kinds whose documentation says enabling them returns
# CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED.
file(READ ${INCLUDE}/cupti_activity.h text)
string(FIND "${text}" "CUPTI_ACTIVITY_KIND_INVALID" from)
string(FIND "${text}" "} CUpti_ActivityKind;" to)
math(EXPR len "${to} - ${from}")
string(SUBSTRING "${text}" ${from} ${len} text)
string(REGEX MATCHALL "/\\*\\*([^*]|\\*+[^*/])*\\*+/[ \t\r\n]*CUPTI_ACTIVITY_KIND_[A-Z0-9_]+[ \t]*=[ \t]*[0-9]+" documented "${text}")
set(legacy "")
foreach(d ${documented})
  if(d MATCHES "LEGACY_PROFILER_NOT_SUPPORTED" AND d MATCHES "(CUPTI_ACTIVITY_KIND_[A-Z0-9_]+)[ \t]*=[ \t]*([0-9]+)$")
    list(APPEND legacy ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT legacy)
  message(FATAL_ERROR "no legacy profiler kinds found in cupti_activity.h")
endif()
xlist(SIMGPU_LEGACY_PROFILER_KINDS "${legacy}" "" "" body)
string(APPEND header "${body}")

# Every driver function cuGetProcAddress can be asked for: the names the
# toolkit's typedefs give versions of, each with the version it appeared in.
# The profiler control functions have typedefs of their own.
file(STRINGS ${INCLUDE}/cudaTypedefs.h typedefs REGEX "\\(CUDAAPI \\*PFN_cu[A-Za-z0-9_]+_v[0-9]+(_ptsz|_ptds)?\\)")
file(STRINGS ${INCLUDE}/cudaProfilerTypedefs.h profiler_typedefs
     REGEX "\\(CUDAAPI \\*PFN_cu[A-Za-z0-9_]+_v[0-9]+(_ptsz|_ptds)?\\)")
list(APPEND typedefs ${profiler_typedefs})
set(procs "")
foreach(line ${typedefs})
  if(line MATCHES "PFN_(cu[A-Za-z0-9_]+)_v([0-9]+)(_ptsz|_ptds)?\\)")
    set(name ${CMAKE_MATCH_1})
    set(version ${CMAKE_MATCH_2})
    if(NOT DEFINED first_${name} OR version LESS first_${name})
      if(NOT DEFINED first_${name})
        list(APPEND procs ${name})
      endif()
      set(first_${name} ${version})
    endif()
  endif()
endforeach()
list(SORT procs)
set(body "#define SIMGPU_DRIVER_PROCS(X) \\\n")
foreach(name ${procs})
  string(APPEND body "  X(${name}, ${first_${name}}) \\\n")
endforeach()
string(APPEND header "${body}\n\n")

# Each error code with its name and the first sentence of its documentation, as
# `macro`(NAME, VALUE, "DESCRIPTION"), for the error name and string calls.
function(documented_errors file start stop macro out)
  file(READ ${INCLUDE}/${file} text)
  string(FIND "${text}" "${start}" from)
  if(from EQUAL -1)
    message(FATAL_ERROR "${start} not found in ${file}")
  endif()
  string(SUBSTRING "${text}" ${from} -1 text)
  string(FIND "${text}" "${stop}" to)
  string(SUBSTRING "${text}" 0 ${to} text)
  # A ';' would split CMake's list items.
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL "/\\*\\*([^*]|\\*+[^*/])*\\*+/[ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*[0-9]+" items "${text}")
  set(body "#define ${macro}(X) \\\n")
  set(count 0)
  foreach(item ${items})
    if(NOT item MATCHES "\\*/[ \t\r\n]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*([0-9]+)$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    string(REGEX REPLACE "\\*/[ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*[0-9]+$" "" doc "${item}")
    string(REGEX REPLACE "^/\\*\\*" "" doc "${doc}")
    string(REGEX REPLACE "[\r\n][ \t]*\\*" " " doc "${doc}")
    string(REGEX REPLACE "[ \t\r\n]+" " " doc "${doc}")
    string(REGEX REPLACE "::" "" doc "${doc}")
    string(REGEX REPLACE "\\\\[a-zA-Z]+ ?" "" doc "${doc}")
    string(STRIP "${doc}" doc)
    # The first sentence: up to a full stop followed by a space or the end.
    if(doc MATCHES "^(([^.]|\\.[^ ])*\\.)( |$)")
      set(doc "${CMAKE_MATCH_1}")
    endif()
    string(REPLACE "\\" "\\\\" doc "${doc}")
    string(REPLACE "\"" "\\\"" doc "${doc}")
    string(APPEND body "  X(${name}, ${value}, \"${doc}\") \\\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count LESS 50)
    message(FATAL_ERROR "only ${count} documented error codes found in ${file}")
  endif()
  string(APPEND body "\n\n")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

documented_errors(cuda.h "typedef enum cudaError_enum" "} CUresult;" SIMGPU_DRIVER_ERRORS body)
string(APPEND header "${body}")
documented_errors(driver_types.h "enum __device_builtin__ cudaError" "};" SIMGPU_RUNTIME_ERRORS body)
string(APPEND header "${body}")

file(WRITE ${OUT}.tmp "${header}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
