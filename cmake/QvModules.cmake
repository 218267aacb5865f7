# qv_module_group(<group>): every sub-folder of the current folder that has a CMakeLists.txt is a
# module with its own library `qv_<group>_<folder>` (declared there with qv_library); the group
# target `qv_<group>` links all of them. Modules are separate so one half-written module does not
# stop the others from building.
function(qv_module_group group)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  add_library(qv_${group} INTERFACE)
  foreach(dir ${entries})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      get_filename_component(name ${dir} NAME)
      add_subdirectory(${dir})
      target_link_libraries(qv_${group} INTERFACE qv_${group}_${name})
    endif()
  endforeach()
endfunction()
