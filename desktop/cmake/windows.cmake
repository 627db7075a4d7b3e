# Dependencies of the Windows build (cross-compiled with mingw-w64):
#   nlohmann_json::nlohmann_json  the header-only JSON library of the build machine
#   ZLIB::ZLIB                    zlib for mingw-w64, linked statically
#   vantrel_webview2_sdk          WebView2.h made from Microsoft's IDL (third_party/webview2) by widl
#   VANTREL_WEBVIEW2_LOADER       the loader DLL that ships next to the program

# The JSON library is plain headers; only its folder is taken, never the build machine's other headers.
find_path(VANTREL_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_json_inc "${CMAKE_CURRENT_BINARY_DIR}/json-include")
file(MAKE_DIRECTORY "${_json_inc}")
file(CREATE_LINK "${VANTREL_NLOHMANN_INCLUDE}/nlohmann" "${_json_inc}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_json_inc}")

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# WebView2.h from the IDL. The IDL imports "EventToken.idl" and the header includes <EventToken.h>;
# mingw-w64 and Wine spell both in lower case, so two one-line shims bridge the spelling.
set(_sdk "${CMAKE_CURRENT_SOURCE_DIR}/third_party/webview2")
set(_sdk_out "${CMAKE_CURRENT_BINARY_DIR}/webview2-sdk")
file(MAKE_DIRECTORY "${_sdk_out}/shim")
file(WRITE "${_sdk_out}/shim/EventToken.idl" "import \"eventtoken.idl\";\n")
file(WRITE "${_sdk_out}/shim/EventToken.h" "#include <eventtoken.h>\n")
find_path(VANTREL_WINE_IDL_DIR eventtoken.idl PATHS /usr/include/wine/wine/windows NO_CMAKE_FIND_ROOT_PATH
  DOC "Folder of Wine's Windows IDL files (Debian: libwine-dev)" REQUIRED)
add_custom_command(OUTPUT "${_sdk_out}/WebView2.h"
  COMMAND ${VANTREL_WIDL} -h --win64 -I "${_sdk_out}/shim" -I "${VANTREL_WINE_IDL_DIR}"
    -o "${_sdk_out}/WebView2.h" "${_sdk}/WebView2.idl"
  DEPENDS "${_sdk}/WebView2.idl"
  COMMENT "Generating WebView2.h"
  VERBATIM)
add_custom_target(vantrel_webview2_header DEPENDS "${_sdk_out}/WebView2.h")
add_library(vantrel_webview2_sdk INTERFACE)
add_dependencies(vantrel_webview2_sdk vantrel_webview2_header)
target_include_directories(vantrel_webview2_sdk SYSTEM INTERFACE "${_sdk_out}" "${_sdk_out}/shim")
set(VANTREL_WEBVIEW2_LOADER "${_sdk}/x64/WebView2Loader.dll")
