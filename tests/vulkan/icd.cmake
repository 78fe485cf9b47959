# The Vulkan driver the tests run on: Mesa's lavapipe (package
# mesa-vulkan-drivers), found here at configure time. Every test process gets
# VK_ICD_FILENAMES pinned to its manifest and a bounded LP_NUM_THREADS, so no
# other driver of the machine is touched. A second manifest names a copy of
# lavapipe's library in the build tree: listing both gives two devices.
# Under the sanitizers, leaks inside the loader and lavapipe are suppressed by
# library name.
set(TORVEX_LVP_ICD "")
set(TORVEX_LVP_TWIN_ICD "")
find_file(TORVEX_LVP_MANIFEST NAMES lvp_icd.x86_64.json lvp_icd.json
  PATHS /usr/share/vulkan/icd.d /etc/vulkan/icd.d /usr/local/share/vulkan/icd.d NO_DEFAULT_PATH)
if(TORVEX_LVP_MANIFEST)
  file(READ ${TORVEX_LVP_MANIFEST} manifest)
  string(JSON lvp_library GET "${manifest}" ICD library_path)
  if(EXISTS "${lvp_library}")
    set(TORVEX_LVP_ICD ${TORVEX_LVP_MANIFEST})
    set(twin_dir ${CMAKE_BINARY_DIR}/lavapipe_twin)
    file(MAKE_DIRECTORY ${twin_dir})
    file(COPY_FILE ${lvp_library} ${twin_dir}/libvulkan_lvp_twin.so ONLY_IF_DIFFERENT)
    string(JSON twin SET "${manifest}" ICD library_path "\"${twin_dir}/libvulkan_lvp_twin.so\"")
    file(WRITE ${twin_dir}/lvp_twin_icd.json "${twin}\n")
    set(TORVEX_LVP_TWIN_ICD ${twin_dir}/lvp_twin_icd.json)
  endif()
endif()
if(NOT TORVEX_LVP_ICD)
  message(STATUS "no lavapipe Vulkan driver: the Vulkan device tests will skip (install mesa-vulkan-drivers)")
endif()

set(TORVEX_VK_TEST_ENV "VK_ICD_FILENAMES=${TORVEX_LVP_ICD};LP_NUM_THREADS=2")
if(TORVEX_SANITIZE)
  list(APPEND TORVEX_VK_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endif()
