# Writes OUT, a C++ source that defines each header in FILES as a string constant
# casadi::runtime_integrator::text_<stem> (stem: file name without casadi_ and .hpp), for the
# host's code generation to emit the very runtime text that the plug-ins compile.
# Usage: cmake -DOUT=<file.cpp> -DFILES="<a.hpp>;<b.hpp>" -P embed_text.cmake
set(_src "// Generated from the runtime headers; do not edit.\n")
string(APPEND _src "namespace casadi {\nnamespace runtime_integrator {\n")
foreach(_f IN LISTS FILES)
  get_filename_component(_stem "${_f}" NAME_WE)
  string(REGEX REPLACE "^casadi_" "" _stem "${_stem}")
  file(READ "${_f}" _text)
  string(FIND "${_text}" ")RUNTIME_TEXT\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_f} holds the raw string delimiter")
  endif()
  string(APPEND _src "extern const char* const text_${_stem};\n")
  string(APPEND _src "const char* const text_${_stem} = R\"RUNTIME_TEXT(${_text})RUNTIME_TEXT\";\n")
endforeach()
string(APPEND _src "}  // namespace runtime_integrator\n}  // namespace casadi\n")
file(WRITE "${OUT}.tmp" "${_src}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
