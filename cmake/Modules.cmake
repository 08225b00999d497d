# A target's sources share most of their headers and template instances, so compiling them in
# batches saves about half the compile time of a clean build (what CI pays on every run).
function(av_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${AV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  if(AV_UNITY_BUILD)
    # In a batch every source is an included file, so gcc takes their private types for a header's.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One static library per back-end folder, with its own source list and the folders it may use.
# The include-direction check (tools/check_includes.py) keeps the includes in step with USES.
function(av_module name)
  cmake_parse_arguments(M "NO_PCH" "" "SOURCES;USES" ${ARGN})
  add_library(av_${name} STATIC ${M_SOURCES})
  target_link_libraries(av_${name} PUBLIC ${M_USES})
  av_warnings(av_${name})
  av_unity_batches(av_${name})
  if(NOT name STREQUAL "base" AND NOT M_NO_PCH)
    target_precompile_headers(av_${name} REUSE_FROM av_base)
  endif()
endfunction()
