# Joins the kernel files (FILES, "|"-separated, in the order given) into one C++ source
# (OUT) holding the kernel text, or, given HOST_OUT instead, one that
# includes the files behind the host prelude and lists every entry point for
# the host execution. Each file's text is preceded by a #line mark so that
# compiler messages name the file and line.
string(REPLACE "|" ";" FILES "${FILES}")
set(text "")
set(host "// Generated from src/cuda/kernels; do not edit.\n#include \"host/prelude.hpp\"\n\nnamespace torvex::cuda::host::kernels {\n")
set(names "")
foreach(f IN LISTS FILES)
  get_filename_component(base "${f}" NAME)
  file(READ "${f}" body)
  string(FIND "${body}" ")KERNEL_TEXT\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${base} holds the text )KERNEL_TEXT\" that ends the embedded string")
  endif()
  string(FIND "${body}" "#include" inc)
  if(NOT inc EQUAL -1)
    message(FATAL_ERROR "${base}: the kernel text has no include path; write the declarations in the text")
  endif()
  string(APPEND text "#line 1 \"${base}\"\n${body}")
  if(NOT body MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  string(APPEND host "#include \"${f}\"\n")
  string(REGEX MATCHALL "KERNEL[^\n(;]*void[ \t\n]+[A-Za-z0-9_]+[ \t\n]*\\(" found "${body}")
  foreach(m IN LISTS found)
    string(REGEX REPLACE ".*void[ \t\n]+([A-Za-z0-9_]+)[ \t\n]*\\($" "\\1" n "${m}")
    string(APPEND names "      {\"${n}\", entry(&kernels::${n})},\n")
  endforeach()
endforeach()
if(DEFINED OUT)
file(WRITE "${OUT}.tmp"
  "// Generated from src/cuda/kernels; do not edit.\n#include <string_view>\nnamespace torvex::cuda {\n"
  "extern const std::string_view kKernelText;\n"
  "const std::string_view kKernelText = R\"KERNEL_TEXT(${text})KERNEL_TEXT\";\n}  // namespace torvex::cuda\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
endif()
if(DEFINED HOST_OUT)
string(APPEND host "}  // namespace torvex::cuda::host::kernels\n\nnamespace torvex::cuda::host {\n"
  "const std::vector<HostEntry>& host_kernels() {\n"
  "  static const std::vector<HostEntry> table = {\n${names}  };\n  return table;\n}\n}  // namespace torvex::cuda::host\n")
file(WRITE "${HOST_OUT}.tmp" "${host}")
file(COPY_FILE "${HOST_OUT}.tmp" "${HOST_OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${HOST_OUT}.tmp")
endif()
