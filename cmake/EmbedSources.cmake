# tarvick_embed_sources(<target> NAMESPACE <ns> FILES <file>...)
#
# Compiles text files (the worker's .R and .py modules) into <target>. For each
# file a constant `std::string_view <ns>::<identifier>` holds its bytes, where
# the identifier is the file name with every character outside [A-Za-z0-9]
# replaced by '_' (bootstrap.R -> bootstrap_R). The header
# <binary dir>/embedded/<ns>.hpp declares them; it and the generated source
# say which files made them and are rebuilt whenever a file changes.
function(tarvick_embed_sources target)
  cmake_parse_arguments(EMBED "" "NAMESPACE" "FILES" ${ARGN})
  if(NOT EMBED_NAMESPACE OR NOT EMBED_FILES)
    message(FATAL_ERROR "tarvick_embed_sources needs NAMESPACE and FILES")
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(header "${out_dir}/${EMBED_NAMESPACE}.hpp")
  set(source "${out_dir}/${EMBED_NAMESPACE}.cpp")
  set(inputs "")
  foreach(file IN LISTS EMBED_FILES)
    get_filename_component(abs "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND inputs "${abs}")
  endforeach()
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND "${CMAKE_COMMAND}" -DNAMESPACE=${EMBED_NAMESPACE} -DHEADER=${header}
            -DSOURCE=${source} "-DINPUTS=${inputs}"
            -P "${TARVICK_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${TARVICK_EMBED_SCRIPT}"
    COMMENT "Embedding sources into ${EMBED_NAMESPACE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

set(TARVICK_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake" CACHE INTERNAL "")
