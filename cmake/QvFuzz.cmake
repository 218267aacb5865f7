# Fuzzing of the readers of outside input. Each harness lives in a `fuzz/` folder beside its module:
# `<name>_fuzz.cpp` defines LLVMFuzzerTestOneInput, `corpus/<name>/` holds its seed inputs, and the
# folder's CMakeLists.txt calls qv_fuzz(NAME <name> LINK <libraries>).
#   -DQV_FUZZ=ON (clang): every target gets ASan+UBSan and fuzzer coverage; each harness becomes a
#                         libFuzzer binary `fuzz_<name>` (scripts/fuzz builds and runs them).
#   otherwise:            each harness is linked with a small replay driver and runs over its
#                         corpus as a `unit` test, so the corpus keeps passing in the normal build.
option(QV_FUZZ "Build the libFuzzer harnesses (clang, ASan+UBSan)" OFF)

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT QV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QV_FUZZ brings its own sanitizers: leave QV_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(qv_fuzz_all)
endif()

set(QV_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)

# qv_fuzz(NAME <name> LINK <libraries>...)
function(qv_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "LINK" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_NAME}_fuzz.cpp)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${ARG_NAME})
  set(target fuzz_${ARG_NAME})
  if(QV_FUZZ)
    add_executable(${target} ${source})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qv_fuzz_all ${target})
    set_property(GLOBAL APPEND PROPERTY QV_FUZZ_HARNESSES "$<TARGET_FILE:${target}>=${corpus}")
  else()
    add_executable(${target} ${source} ${QV_FUZZ_REPLAY_MAIN})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LINK})
  if(QV_FUZZ)
    set(replay_only -runs=0)  # libFuzzer runs the corpus once instead of fuzzing from it
  endif()
  add_test(NAME fuzz_replay.${ARG_NAME} COMMAND ${target} ${replay_only} ${corpus})
  set_tests_properties(fuzz_replay.${ARG_NAME} PROPERTIES LABELS unit)
endfunction()

# Adds every `fuzz/` folder with a CMakeLists.txt, one or two levels below the source root. Called
# at the end of the top-level CMakeLists.txt, when every library the harnesses link exists.
function(qv_fuzz_add_folders)
  file(GLOB lists CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/*/fuzz/CMakeLists.txt ${CMAKE_SOURCE_DIR}/*/*/fuzz/CMakeLists.txt)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    file(RELATIVE_PATH binary_dir ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${binary_dir})
  endforeach()
  if(QV_FUZZ)
    # build-fuzz/fuzz_harnesses.txt: one "<binary> <corpus folder>" line per harness, for scripts/fuzz.
    get_property(harnesses GLOBAL PROPERTY QV_FUZZ_HARNESSES)
    set(lines "")
    foreach(entry ${harnesses})
      string(REPLACE "=" " " line "${entry}")
      string(APPEND lines "${line}\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_harnesses.txt CONTENT "${lines}")
  endif()
endfunction()
