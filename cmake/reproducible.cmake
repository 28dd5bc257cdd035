# Reproducible Windows builds: one commit built in two clean trees at any two
# paths gives a byte-identical executable (tests/release checks this).
if(NOT WIN32)
  return()
endif()

# The compiler embeds file paths through __FILE__ and debug information: map
# the source and build trees to fixed names. The last matching map wins, so
# the build tree (often inside the source tree) comes second.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
# __DATE__, __TIME__ and __TIMESTAMP__ change with every build.
add_compile_options(-Wdate-time)

# The PE header's link time stamp: zero instead of the time of linking. With it
# zero, the header checksum is a function of the content alone.
add_link_options(-Wl,--no-insert-timestamp)

# Static libraries: members in the order given, with zero times and owners.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
