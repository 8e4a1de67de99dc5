# kelo_version_resource(TARGET DESCRIPTION text FILE_NAME name)
#
# Gives a Windows executable or DLL a VERSIONINFO resource: file and product
# version from project(), the product name "Kelo", the description and the
# file name. Windows shows them in the file's properties.
function(kelo_version_resource target)
  cmake_parse_arguments(RC "" "DESCRIPTION;FILE_NAME" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(KELO_RC_FILE_TYPE VFT_DLL)
  else()
    set(KELO_RC_FILE_TYPE VFT_APP)
  endif()
  set(KELO_RC_DESCRIPTION ${RC_DESCRIPTION})
  set(KELO_RC_FILE_NAME ${RC_FILE_NAME})
  get_filename_component(KELO_RC_INTERNAL_NAME ${RC_FILE_NAME} NAME_WE)
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
endfunction()
