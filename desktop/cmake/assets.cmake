# The splash page and the icons, compressed at build time and compiled into the program.
# The page's {{key_prefix}} and {{support_email}} placeholders are filled from product.json,
# so those literals live in one place. splash/fonts/ holds the latin 400 faces of the npm
# packages @fontsource/mona-sans 5.3.0 and @fontsource/jetbrains-mono 5.2.8 with their licences.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_splash "${CMAKE_SOURCE_DIR}/splash")

set(_asset_pairs
  "/index.html=${_splash}/index.html"
  "/splash.js=${_splash}/splash.js"
  "/splash.css=${_splash}/splash.css"
  "/wordmark.svg=${_splash}/wordmark.svg"
  "/app-tile.png=${_splash}/app-tile.png"
  "/fonts/MonaSans.woff2=${_splash}/fonts/MonaSans.woff2"
  "/fonts/JetBrainsMono.woff2=${_splash}/fonts/JetBrainsMono.woff2"
  "/fonts/MONA-SANS-LICENSE.txt=${_splash}/fonts/MONA-SANS-LICENSE.txt"
  "/fonts/JETBRAINS-MONO-LICENSE.txt=${_splash}/fonts/JETBRAINS-MONO-LICENSE.txt")
set(_icon_pairs
  "icons/32x32.png=${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png"
  "icons/128x128.png=${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128.png"
  "icons/128x128@2x.png=${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128@2x.png"
  "icons/icon.icns=${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.icns"
  "icons/icon.ico=${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico")

set(_args "")
set(_deps "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_assets.py" "${CMAKE_CURRENT_SOURCE_DIR}/product.json")
foreach(_p IN LISTS _asset_pairs)
  list(APPEND _args --asset "${_p}")
  string(REGEX REPLACE "^[^=]*=" "" _file "${_p}")
  list(APPEND _deps "${_file}")
endforeach()
foreach(_p IN LISTS _icon_pairs)
  list(APPEND _args --icon "${_p}")
  string(REGEX REPLACE "^[^=]*=" "" _file "${_p}")
  list(APPEND _deps "${_file}")
endforeach()

set(_out "${VANTREL_GENERATED_DIR}/embedded_assets.cpp")
add_custom_command(OUTPUT "${_out}"
  COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_assets.py" "${_out}"
    --subst "key_prefix=${VANTREL_KEY_PREFIX}" --subst "support_email=${VANTREL_SUPPORT_EMAIL}"
    ${_args}
  DEPENDS ${_deps}
  COMMENT "Embedding the splash page and icons"
  VERBATIM)

add_library(vantrel_assets STATIC "${_out}")
target_link_libraries(vantrel_assets PUBLIC vantrel_webview)
# The shell's configuration refers to the embedded tables.
target_link_libraries(vantrel_shell PUBLIC vantrel_assets)
set(VANTREL_ASSET_SOURCES "")

# On Windows the program also carries its icon and version information as resources.
if(WIN32)
  set(VANTREL_ICON_FILE "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico")
  string(REPLACE "." "," VANTREL_VERSION_COMMAS "${VANTREL_VERSION},0")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/version.rc.in" "${VANTREL_GENERATED_DIR}/vantrel_desktop.rc" @ONLY)
  set(VANTREL_ASSET_SOURCES "${VANTREL_GENERATED_DIR}/vantrel_desktop.rc")
endif()
