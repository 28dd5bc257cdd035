# Release configuration: the published executable is stripped, and its symbols
# and debug information go to a file beside it ("<exe>.debug", named in the
# exe's .gnu_debuglink section) for reading crash addresses later.
if(NOT WIN32 OR NOT VLM_CONFIGURATION STREQUAL "release")
  return()
endif()

# Debug information leaves the generated code as it is; with the path maps
# of cmake/reproducible.cmake it names no build machine's folders.
add_compile_options(-g)

function(vlm_split_symbols target)
  # objcopy and strip stamp a PE image with the current time unless
  # SOURCE_DATE_EPOCH says otherwise; 0 matches the linker's (no time stamp).
  set(tool ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
  set(exe $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${tool} ${CMAKE_OBJCOPY} --only-keep-debug ${exe} ${exe}.debug
    COMMAND ${tool} ${CMAKE_STRIP} --strip-all ${exe}
    # The link holds the symbol file's name without its folder and its
    # CRC-32: a debugger looks for it beside the exe.
    COMMAND ${tool} ${CMAKE_OBJCOPY} --add-gnu-debuglink=${exe}.debug ${exe}
    VERBATIM)
endfunction()
