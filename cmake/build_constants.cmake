# Build-time constants: the one place where host names, pinned values and keys
# are set. They become ${CMAKE_BINARY_DIR}/generated/build_constants.h.
#
# VLM_CONFIGURATION=test: release keys whose private halves are in
# tests/fixtures/keys (the stand-in services sign with them).
# VLM_CONFIGURATION=release: every value must be given on the command line; a
# key of this repository (scripts/check-release-keys.sh), a digest of one
# repeated digit and the stand-in setup program's digest or size are refused.

set(VLM_CONFIGURATION "test" CACHE STRING "test or release")
set_property(CACHE VLM_CONFIGURATION PROPERTY STRINGS test release)

# The release configuration has no defaults: each value is given explicitly.
set(_vlm_value_names VLM_RELEASE_MAIN_HOST VLM_RELEASE_ASSET_HOST_1 VLM_RELEASE_ASSET_HOST_2 VLM_API_HOST
                     VLM_RELEASE_PATH_PREFIX VLM_GIT_DOWNLOAD_PAGE VLM_RELEASE_KEY_1 VLM_RELEASE_KEY_2
                     VLM_BASE_SETUP_SHA256 VLM_BASE_SETUP_SIZE)
if(VLM_CONFIGURATION STREQUAL "test")
  set(_vlm_default_VLM_RELEASE_MAIN_HOST "github.com")
  set(_vlm_default_VLM_RELEASE_ASSET_HOST_1 "objects.githubusercontent.com")
  set(_vlm_default_VLM_RELEASE_ASSET_HOST_2 "release-assets.githubusercontent.com")
  set(_vlm_default_VLM_API_HOST "api.velmora-veridod.com")
  set(_vlm_default_VLM_RELEASE_PATH_PREFIX "/quillmoss/velmora/releases/download/")
  set(_vlm_default_VLM_GIT_DOWNLOAD_PAGE "https://git-scm.com/download/win")
  set(_vlm_default_VLM_RELEASE_KEY_1 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE9TZWOpunxLdcoXYt2mAR5Gl/S+x/7KswIx8o6UThOn")
  set(_vlm_default_VLM_RELEASE_KEY_2 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPjIuDmUs4jB/F1M3KXhDqm89u4q4Xlf3DHCNc29nHuF")
endif()
set(VLM_RELEASE_MAIN_HOST "${_vlm_default_VLM_RELEASE_MAIN_HOST}" CACHE STRING "Release-hosting main host")
set(VLM_RELEASE_ASSET_HOST_1 "${_vlm_default_VLM_RELEASE_ASSET_HOST_1}" CACHE STRING "Release asset host")
set(VLM_RELEASE_ASSET_HOST_2 "${_vlm_default_VLM_RELEASE_ASSET_HOST_2}" CACHE STRING "Release asset host")
set(VLM_API_HOST "${_vlm_default_VLM_API_HOST}" CACHE STRING "Vendor release API host")
set(VLM_RELEASE_PATH_PREFIX "${_vlm_default_VLM_RELEASE_PATH_PREFIX}" CACHE STRING
    "Path prefix that the first request on the release-hosting main host must start with")
set(VLM_GIT_DOWNLOAD_PAGE "${_vlm_default_VLM_GIT_DOWNLOAD_PAGE}" CACHE STRING "Git for Windows download page")
set(VLM_RELEASE_KEY_1 "${_vlm_default_VLM_RELEASE_KEY_1}" CACHE STRING "First release-signing public key line")
set(VLM_RELEASE_KEY_2 "${_vlm_default_VLM_RELEASE_KEY_2}" CACHE STRING "Second release-signing public key line")
# The one accepted base product setup program. In the test configuration both
# values are computed at build time from the stand-in setup program
# (tests/standins), so a change to it never needs a manual step.
set(VLM_BASE_SETUP_SHA256 "" CACHE STRING "SHA-256 of the accepted base setup program (64 lower-case hex digits)")
set(VLM_BASE_SETUP_SIZE "" CACHE STRING "Byte size of the accepted base setup program")

function(vlm_check_key_line name value)
  if(NOT value MATCHES "^ssh-ed25519 [A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "${name} must be a public key line 'ssh-ed25519 BASE64' without comment")
  endif()
  string(LENGTH "${value}" len)
  if(NOT len EQUAL 80)
    message(FATAL_ERROR "${name} must be 80 characters long (got ${len})")
  endif()
endfunction()

# A release must not pin the test stand-in setup program (tests/standins): it
# would install the stand-in as the base product. Its digest is that of a test
# build of this source with this toolchain (builds are reproducible), so the
# stand-in is built here, alone, in a test tree inside this one.
function(vlm_refuse_the_stand_in_setup_program)
  set(tree ${CMAKE_BINARY_DIR}/stand-in-check)
  message(STATUS "Building the test stand-in setup program to compare its digest and size")
  execute_process(COMMAND ${CMAKE_COMMAND} --preset win64-test -B ${tree}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --target vlm_standin_base_setup
                    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Building the stand-in setup program for comparison failed:\n${log}")
  endif()
  set(stand_in ${tree}/testbin/vlm_standin_base_setup.exe)
  file(SHA256 ${stand_in} digest)
  file(SIZE ${stand_in} size)
  if(VLM_BASE_SETUP_SHA256 STREQUAL digest)
    message(FATAL_ERROR "VLM_BASE_SETUP_SHA256 is the digest of the test stand-in setup program (tests/standins)")
  endif()
  if(VLM_BASE_SETUP_SIZE EQUAL size)
    message(FATAL_ERROR "VLM_BASE_SETUP_SIZE is the size of the test stand-in setup program (tests/standins, "
                        "${size} bytes)")
  endif()
endfunction()

if(VLM_CONFIGURATION STREQUAL "release")
  foreach(var IN LISTS _vlm_value_names)
    if("${${var}}" STREQUAL "")
      message(FATAL_ERROR "Release configuration: ${var} must be given")
    endif()
  endforeach()
  if(NOT VLM_BASE_SETUP_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "VLM_BASE_SETUP_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${VLM_BASE_SETUP_SHA256}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "VLM_BASE_SETUP_SHA256 must be 64 lower-case hexadecimal digits (got ${_len})")
  endif()
  string(SUBSTRING "${VLM_BASE_SETUP_SHA256}" 0 1 _first)
  string(REPLACE "${_first}" "" _others "${VLM_BASE_SETUP_SHA256}")
  if(_others STREQUAL "")
    message(FATAL_ERROR "VLM_BASE_SETUP_SHA256 is one digit repeated, not the digest of a setup program")
  endif()
  if(NOT VLM_BASE_SETUP_SIZE MATCHES "^[1-9][0-9]*$" OR VLM_BASE_SETUP_SIZE GREATER 268435456)
    message(FATAL_ERROR "VLM_BASE_SETUP_SIZE must be a byte count from 1 to 268435456")
  endif()
elseif(VLM_CONFIGURATION STREQUAL "test")
  if(NOT VLM_BASE_SETUP_SHA256 STREQUAL "" OR NOT VLM_BASE_SETUP_SIZE STREQUAL "")
    message(FATAL_ERROR "The test configuration pins the stand-in setup program; "
                        "VLM_BASE_SETUP_SHA256 and VLM_BASE_SETUP_SIZE are release values")
  endif()
  if(NOT VLM_BUILD_TESTS)
    message(FATAL_ERROR "The test configuration needs VLM_BUILD_TESTS: it pins a stand-in built by the tests")
  endif()
else()
  message(FATAL_ERROR "VLM_CONFIGURATION must be 'test' or 'release'")
endif()
vlm_check_key_line(VLM_RELEASE_KEY_1 "${VLM_RELEASE_KEY_1}")
vlm_check_key_line(VLM_RELEASE_KEY_2 "${VLM_RELEASE_KEY_2}")
if(VLM_RELEASE_KEY_1 STREQUAL VLM_RELEASE_KEY_2)
  message(FATAL_ERROR "The two release keys must differ")
endif()

# Host names are compared as whole lower-case strings.
foreach(var VLM_RELEASE_MAIN_HOST VLM_RELEASE_ASSET_HOST_1 VLM_RELEASE_ASSET_HOST_2 VLM_API_HOST)
  string(TOLOWER "${${var}}" _lower)
  if(NOT "${${var}}" STREQUAL "${_lower}" OR NOT "${${var}}" MATCHES "^[a-z0-9.-]*$")
    message(FATAL_ERROR "${var} must be a lower-case host name")
  endif()
endforeach()
# Both become string literals of the generated header: a restricted alphabet
# keeps any value from ending the literal early.
if(NOT VLM_RELEASE_PATH_PREFIX MATCHES "^/([A-Za-z0-9._~-]+/)+$")
  message(FATAL_ERROR "VLM_RELEASE_PATH_PREFIX must start and end with a slash and hold only "
                      "path segments of letters, digits and ._~-")
endif()
if(NOT VLM_GIT_DOWNLOAD_PAGE MATCHES "^https://[a-z0-9.-]+(/[A-Za-z0-9._~/%#?=&+-]*)?$")
  message(FATAL_ERROR "VLM_GIT_DOWNLOAD_PAGE must be an https address without quotes, "
                      "backslashes or spaces")
endif()

if(VLM_CONFIGURATION STREQUAL "release")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-release-keys.sh
                          VLM_RELEASE_KEY_1 "${VLM_RELEASE_KEY_1}" VLM_RELEASE_KEY_2 "${VLM_RELEASE_KEY_2}"
                  RESULT_VARIABLE _status ERROR_VARIABLE _refused)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "Release configuration: ${_refused}")
  endif()
  # Last: the only check that builds something.
  vlm_refuse_the_stand_in_setup_program()
  configure_file(${CMAKE_SOURCE_DIR}/src/base_setup_pin.h.in
                 ${CMAKE_BINARY_DIR}/generated/base_setup_pin.h @ONLY)
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/build_constants.h.in
               ${CMAKE_BINARY_DIR}/generated/build_constants.h @ONLY)
