# Compute shaders compiled to SPIR-V at build time with Debian's glslc and
# embedded into C++ sources as byte arrays.

find_program(TORVEX_GLSLC glslc REQUIRED)
# spirv-val (Debian's spirv-tools) checks every module as it is built; a
# module it refuses fails the build. Without it the modules go unchecked.
find_program(TORVEX_SPIRV_VAL spirv-val)
if(NOT TORVEX_SPIRV_VAL)
  message(STATUS "no spirv-val: SPIR-V modules are not validated (install spirv-tools)")
endif()

# torvex_spirv_sources(OUT_VAR INCLUDE_DIRS dir... SHADERS a.comp ...): for each
# shader NAME.comp a generated source defining
#   extern const unsigned char torvex_spv_NAME[]; extern const std::size_t torvex_spv_NAME_size;
# is appended to OUT_VAR.
function(torvex_spirv_sources out_var)
  cmake_parse_arguments(S "" "" "INCLUDE_DIRS;SHADERS" ${ARGN})
  set(includes)
  set(deps)
  foreach(dir ${S_INCLUDE_DIRS})
    list(APPEND includes -I ${dir})
    file(GLOB inc ${dir}/*.glsl)
    list(APPEND deps ${inc})
  endforeach()
  set(generated)
  foreach(shader ${S_SHADERS})
    get_filename_component(name ${shader} NAME_WE)
    get_filename_component(abs ${shader} ABSOLUTE)
    set(spv ${CMAKE_CURRENT_BINARY_DIR}/spirv/${name}.spv)
    set(cpp ${CMAKE_CURRENT_BINARY_DIR}/spirv/${name}_spv.cpp)
    set(validate)
    if(TORVEX_SPIRV_VAL)
      set(validate COMMAND ${TORVEX_SPIRV_VAL} --target-env vulkan1.3 ${spv})
    endif()
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/spirv
      COMMAND ${TORVEX_GLSLC} --target-env=vulkan1.3 -O -fshader-stage=compute ${includes} -o ${spv} ${abs}
      ${validate}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${spv} -DOUTPUT=${cpp} -DNAME=${name}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake
      DEPENDS ${abs} ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake
      COMMENT "glslc ${name}"
      VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

# torvex_spirv_kept(OUT_VAR MODULES a.spv ...): SPIR-V kept in the
# repository (modules the build machine's glslc cannot compile; see
# scripts/coop_spirv), embedded as they are, with the same symbols as
# torvex_spirv_sources.
function(torvex_spirv_kept out_var)
  cmake_parse_arguments(S "" "" "MODULES" ${ARGN})
  set(generated)
  foreach(module ${S_MODULES})
    get_filename_component(name ${module} NAME_WE)
    get_filename_component(abs ${module} ABSOLUTE)
    set(cpp ${CMAKE_CURRENT_BINARY_DIR}/spirv/${name}_spv.cpp)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/spirv
      COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${cpp} -DNAME=${name}
              "-DORIGIN=src/vulkan/spirv/${name}.spv (scripts/coop_spirv)"
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake
      DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake
      COMMENT "embed ${name}"
      VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
