# Writes a C file with a weak stand-in for every function a real library exports,
# so that programs linked against the real library resolve every symbol against
# ours. Functions the simulator implements override these stand-ins.
# Inputs: NM, REAL_LIB, OUT, RESULT (value the stand-ins return), PREFIX_REGEX.
execute_process(COMMAND ${NM} -D --defined-only ${REAL_LIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${REAL_LIB}")
endif()
string(REPLACE "\n" ";" lines "${syms}")
set(body "/* Generated from the export list of ${REAL_LIB}. */\n")
string(APPEND body "extern void simgpu_note_unimplemented(const char* name);\n")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-f]+ [TW] ([A-Za-z_][A-Za-z0-9_]*)")
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "${PREFIX_REGEX}")
      string(APPEND body "__attribute__((weak)) int ${name}(void) { simgpu_note_unimplemented(\"${name}\"); return ${RESULT}; }\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
