# Turns the cache variables into a generated header, so that the code sees
# the built-in settings as constants.

# The application identifier: the service host's labels reversed, then "desktop".
string(REPLACE "." ";" _vorn_labels "${VORN_SERVICE_HOST}")
list(LENGTH _vorn_labels _vorn_label_count)
if(NOT _vorn_label_count EQUAL 2)
  message(FATAL_ERROR "VORN_SERVICE_HOST must have two labels, got '${VORN_SERVICE_HOST}'")
endif()
list(REVERSE _vorn_labels)
list(JOIN _vorn_labels "." _vorn_reversed)
set(VORN_APP_ID "${_vorn_reversed}.desktop")

set(VORN_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/src/app/build_config.hpp.in"
               "${VORN_GENERATED_DIR}/build_config.hpp" @ONLY)
