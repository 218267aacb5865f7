# qv_module_group(<group>): every sub-folder of the current folder that has a CMakeLists.txt is a
# module with its own library `qv_<group>_<folder>` (declared there with qv_library); the group
# target `qv_<group>` links all of them. Modules are separate so one half-written module does not
# stop the others from building.
function(qv_module_group group)
  add_library(qv_${group} INTERFACE)
  qv_add_subfolders(names)
  foreach(name ${names})
    target_link_libraries(qv_${group} INTERFACE qv_${group}_${name})
  endforeach()
endfunction()

# qv_add_subfolders(<out-var>): adds every sub-folder of the current folder that has a
# CMakeLists.txt and sets <out-var> to their names.
macro(qv_add_subfolders out)
  file(GLOB _qv_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  set(${out})
  foreach(_qv_dir ${_qv_entries})
    if(IS_DIRECTORY ${_qv_dir} AND EXISTS ${_qv_dir}/CMakeLists.txt)
      get_filename_component(_qv_name ${_qv_dir} NAME)
      add_subdirectory(${_qv_dir})
      list(APPEND ${out} ${_qv_name})
    endif()
  endforeach()
endmacro()
