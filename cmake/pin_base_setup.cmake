# Build step of the test configuration: pins the stand-in setup program.
#   cmake -DFILE=setup.exe -DTEMPLATE=base_setup_pin.h.in -DOUTPUT=base_setup_pin.h -P pin_base_setup.cmake
file(SHA256 "${FILE}" VLM_BASE_SETUP_SHA256)
file(SIZE "${FILE}" VLM_BASE_SETUP_SIZE)
# configure_file leaves an unchanged header alone, so nothing rebuilds needlessly.
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
