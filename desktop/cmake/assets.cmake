# The splash page and the icons, compressed at build time and compiled into the program.
# The page's {{key_prefix}} and {{support_email}} placeholders are filled from product.json,
# so those literals live in one place. The two fonts come from the npm packages that
# scripts/install-deps.sh installs into node_modules/.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_splash "${CMAKE_SOURCE_DIR}/splash")
set(_fonts "${CMAKE_SOURCE_DIR}/node_modules/@fontsource")
set(_mona "${_fonts}/mona-sans")
set(_jetbrains "${_fonts}/jetbrains-mono")
foreach(_f "${_mona}/files/mona-sans-latin-400-normal.woff2" "${_jetbrains}/files/jetbrains-mono-latin-400-normal.woff2")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "Font ${_f} is missing: run scripts/install-deps.sh")
  endif()
endforeach()

# Licence texts keep a .txt name inside the program.
set(_licences "${CMAKE_CURRENT_BINARY_DIR}/licences")
configure_file("${_mona}/LICENSE" "${_licences}/MONA-SANS-LICENSE.txt" COPYONLY)
configure_file("${_jetbrains}/LICENSE" "${_licences}/JETBRAINS-MONO-LICENSE.txt" COPYONLY)

set(_asset_pairs
  "/index.html=${_splash}/index.html"
  "/splash.js=${_splash}/splash.js"
  "/splash.css=${_splash}/splash.css"
  "/wordmark.svg=${_splash}/wordmark.svg"
  "/app-tile.png=${_splash}/app-tile.png"
  "/fonts/MonaSans.woff2=${_mona}/files/mona-sans-latin-400-normal.woff2"
  "/fonts/JetBrainsMono.woff2=${_jetbrains}/files/jetbrains-mono-latin-400-normal.woff2"
  "/fonts/MONA-SANS-LICENSE.txt=${_licences}/MONA-SANS-LICENSE.txt"
  "/fonts/JETBRAINS-MONO-LICENSE.txt=${_licences}/JETBRAINS-MONO-LICENSE.txt")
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
