# Joins the kernel files (FILES, "|"-separated, in the order given) into one C++ source
# (OUT) holding the kernel text, or, given HOST_OUT instead, one that
# includes the files behind the host prelude and lists every entry point for
# the host execution. Each file's text is preceded by a #line mark so that
# compiler messages name the file and line. A host build of another target
# (HOST_TARGET, e.g. sm75) puts the text in a namespace of that name, with
# HOST_DEFINES ("NAME=VALUE|...") defined in front of the prelude, and names
# its table host_kernels_<target>.
string(REPLACE "|" ";" FILES "${FILES}")
set(text "")
set(host "// Generated from src/gpu_kernels/kernels; do not edit.\n")
set(host_ns "torvex::cuda::host::kernels")
set(host_table "host_kernels_sm80")
if(DEFINED HOST_TARGET)
  string(REPLACE "|" ";" HOST_DEFINES "${HOST_DEFINES}")
  foreach(d IN LISTS HOST_DEFINES)
    string(REPLACE "=" " " d "${d}")
    string(APPEND host "#define ${d}\n")
  endforeach()
  set(host_ns "torvex::cuda::host::kernels::${HOST_TARGET}")
  set(host_table "host_kernels_${HOST_TARGET}")
endif()
string(APPEND host "#include \"host/prelude.hpp\"\n\nnamespace ${host_ns} {\n")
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
  # Included by a path relative to the generated file, so its object does
  # not name the clone's folder.
  if(DEFINED HOST_OUT)
    get_filename_component(host_dir "${HOST_OUT}" DIRECTORY)
    file(RELATIVE_PATH rel "${host_dir}" "${f}")
    string(APPEND host "#include \"${rel}\"\n")
  endif()
  # "KERNEL void name(" or "KERNEL __launch_bounds__(n) void name(".
  string(REGEX MATCHALL "KERNEL([^\n(;]|__launch_bounds__\\([^)\n]*\\))*void[ \t\n]+[A-Za-z0-9_]+[ \t\n]*\\("
         found "${body}")
  foreach(m IN LISTS found)
    string(REGEX REPLACE ".*void[ \t\n]+([A-Za-z0-9_]+)[ \t\n]*\\($" "\\1" n "${m}")
    string(APPEND names "      {\"${n}\", entry(&::${host_ns}::${n})},\n")
  endforeach()
endforeach()
if(DEFINED OUT)
file(WRITE "${OUT}.tmp"
  "// Generated from src/gpu_kernels/kernels; do not edit.\n#include <string_view>\nnamespace torvex::gpu_kernels {\n"
  "extern const std::string_view kKernelText;\n"
  "const std::string_view kKernelText = R\"KERNEL_TEXT(${text})KERNEL_TEXT\";\n}  // namespace torvex::gpu_kernels\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
endif()
if(DEFINED HOST_OUT)
string(APPEND host "}  // namespace ${host_ns}\n\nnamespace torvex::cuda::host {\n"
  "const std::vector<HostEntry>& ${host_table}() {\n"
  "  static const std::vector<HostEntry> table = {\n${names}  };\n  return table;\n}\n}  // namespace torvex::cuda::host\n")
file(WRITE "${HOST_OUT}.tmp" "${host}")
file(COPY_FILE "${HOST_OUT}.tmp" "${HOST_OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${HOST_OUT}.tmp")
endif()
