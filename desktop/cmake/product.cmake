# Product constants from desktop/product.json, written into generated/vantrel/product.hpp.
# product.json is the only place these literals live; the splash page gets them from here too.
set(_product_json "${CMAKE_CURRENT_SOURCE_DIR}/product.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_product_json}")
file(READ "${_product_json}" _product)

foreach(_key product_name version identifier key_prefix support_email)
  string(JSON _value ERROR_VARIABLE _err GET "${_product}" ${_key})
  if(_err)
    message(FATAL_ERROR "product.json: ${_err}")
  endif()
  if(_value MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "product.json: ${_key} holds a character that cannot go into a C++ literal")
  endif()
  string(TOUPPER "${_key}" _upper)
  set(VANTREL_${_upper} "${_value}")
endforeach()

if(NOT VANTREL_KEY_PREFIX MATCHES "^[a-z][a-z]_$")
  message(FATAL_ERROR "product.json: key_prefix must be two lower-case letters and an underscore")
endif()
if(NOT VANTREL_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "product.json version ${VANTREL_VERSION} differs from the project version ${PROJECT_VERSION}")
endif()

set(VANTREL_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/product.hpp.in"
  "${VANTREL_GENERATED_DIR}/vantrel/product.hpp" @ONLY)
