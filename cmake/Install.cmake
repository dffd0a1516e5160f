# cmake --install: the library, its header, the models, the ONNX Runtime library beside it,
# optisal-measure, a CMake package (find_package(KivoOptisal)) and kivooptisal.pc.
#
# Nothing installed names the prefix: the library finds its models and the runtime from
# its own folder, the CMake package and the pkg-config file from theirs, so the installed
# tree can be moved or installed with `cmake --install --prefix`.
include(CMakePackageConfigHelpers)

option(OPTISAL_INSTALL_ONNXRUNTIME "Install the ONNX Runtime library beside libkivooptisal" ON)

set(OPTISAL_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KivoOptisal")
set(OPTISAL_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# optisal_relative_to_prefix(<var> <absolute path>): the path below the prefix, relative,
# so that it follows `cmake --install --prefix`; the absolute path when it lies outside.
function(optisal_relative_to_prefix var path)
  file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${path}")
  if(rel MATCHES "^\\.\\./" OR rel STREQUAL "..")
    set(${var} "${path}" PARENT_SCOPE)
  else()
    set(${var} "${rel}" PARENT_SCOPE)
  endif()
endfunction()

# The models go where the installed library will look for them.
if(IS_ABSOLUTE "${OPTISAL_INSTALLED_MODEL_DIR}")
  set(optisal_model_destination "${OPTISAL_INSTALLED_MODEL_DIR}")
else()
  get_filename_component(optisal_models_abs "${OPTISAL_INSTALLED_MODEL_DIR}" ABSOLUTE
                         BASE_DIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  optisal_relative_to_prefix(optisal_model_destination "${optisal_models_abs}")
endif()

# --- the library and its header --------------------------------------------------------
set_target_properties(kivooptisal_installed PROPERTIES EXPORT_NAME kivooptisal INSTALL_RPATH "$ORIGIN")
install(TARGETS kivooptisal_installed EXPORT KivoOptisalTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES include/KivoOptisal.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# With their checksum list, which Optisal_init holds them against.
install(FILES models/frame.onnx models/eyeball.onnx models/SHA256SUMS DESTINATION "${optisal_model_destination}")
install(FILES LICENSE CHANGELOG.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The runtime is not a Debian package: its library (with the SONAME link) goes beside
# ours, where the library's RPATH ($ORIGIN) finds it.
if(OPTISAL_INSTALL_ONNXRUNTIME)
  get_filename_component(optisal_ort_file "${ONNXRUNTIME_LIBRARY}" REALPATH)
  get_filename_component(optisal_ort_name "${optisal_ort_file}" NAME)
  file(GLOB optisal_ort_versioned "${ONNXRUNTIME_LIBRARY_DIR}/libonnxruntime.so.*")
  set(optisal_ort_links)
  foreach(link IN LISTS optisal_ort_versioned)
    get_filename_component(name "${link}" NAME)
    if(NOT name STREQUAL optisal_ort_name)
      list(APPEND optisal_ort_links "${link}")
    endif()
  endforeach()
  install(FILES "${optisal_ort_file}" ${optisal_ort_links} DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  # Its copyright and license (MIT) as scripts/setup.sh found them, or as a release ships them.
  foreach(notice COPYRIGHT LICENSE)
    if(EXISTS "${ONNXRUNTIME_ROOT}/${notice}")
      install(FILES "${ONNXRUNTIME_ROOT}/${notice}" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
              RENAME "onnxruntime-${notice}")
    endif()
  endforeach()
endif()

# --- optisal-measure ----------------------------------------------------------------------
if(TARGET optisal-measure)
  file(RELATIVE_PATH optisal_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  # It links the build tree's library; installed, it loads the installed one (same SONAME).
  set_target_properties(optisal-measure PROPERTIES INSTALL_RPATH "$ORIGIN/${optisal_bin_to_lib}")
  install(TARGETS optisal-measure RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# --- the CMake package --------------------------------------------------------------------
install(EXPORT KivoOptisalTargets NAMESPACE KivoOptisal:: FILE KivoOptisalTargets.cmake
        DESTINATION "${OPTISAL_CMAKE_PACKAGE_DIR}")
configure_package_config_file(cmake/KivoOptisalConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/KivoOptisalConfig.cmake"
  INSTALL_DESTINATION "${OPTISAL_CMAKE_PACKAGE_DIR}")
# Until 1.0 a new minor version may break the interface, so 0.2 accepts only 0.2.x.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(optisal_compatibility SameMinorVersion)
else()
  set(optisal_compatibility SameMajorVersion)
endif()
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/KivoOptisalConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${optisal_compatibility})
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/KivoOptisalConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/KivoOptisalConfigVersion.cmake"
        DESTINATION "${OPTISAL_CMAKE_PACKAGE_DIR}")

# --- pkg-config -----------------------------------------------------------------------------
# ${pcfiledir} is the folder the .pc file is read from, so the prefix moves with it.
file(RELATIVE_PATH optisal_pc_to_prefix "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" optisal_pc_to_prefix "${optisal_pc_to_prefix}")
set(OPTISAL_PC_PREFIX "\${pcfiledir}/${optisal_pc_to_prefix}")
foreach(dir LIBDIR INCLUDEDIR)
  optisal_relative_to_prefix(rel "${CMAKE_INSTALL_FULL_${dir}}")
  if(IS_ABSOLUTE "${rel}")
    set(OPTISAL_PC_${dir} "${rel}")
  else()
    set(OPTISAL_PC_${dir} "\${prefix}/${rel}")
  endif()
endforeach()
configure_file(cmake/kivooptisal.pc.in "${CMAKE_CURRENT_BINARY_DIR}/kivooptisal.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kivooptisal.pc" DESTINATION "${OPTISAL_PKGCONFIG_DIR}")
