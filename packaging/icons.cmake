# The application icon at every size, drawn at build time from one source image (the UI's
# logo). The tray embeds the 32 x 32 drawing, so the tray, the launcher and the package
# show the same icon.
set(PARLOWICK_APP_ID com.hollet.parlowick)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(PARLOWICK_ICON_SOURCE ${PROJECT_SOURCE_DIR}/ui/public/logo.svg)
set(PARLOWICK_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(PARLOWICK_ICON_THEME_DIR ${PROJECT_BINARY_DIR}/icons/hicolor)

set(icon_files)
foreach(size IN LISTS PARLOWICK_ICON_SIZES)
  set(dir ${PARLOWICK_ICON_THEME_DIR}/${size}x${size}/apps)
  add_custom_command(OUTPUT ${dir}/${PARLOWICK_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${dir}/${PARLOWICK_APP_ID}.png ${PARLOWICK_ICON_SOURCE}
    DEPENDS ${PARLOWICK_ICON_SOURCE}
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND icon_files ${dir}/${PARLOWICK_APP_ID}.png)
endforeach()
add_custom_target(app_icons ALL DEPENDS ${icon_files})
set(PARLOWICK_TRAY_ICON ${PARLOWICK_ICON_THEME_DIR}/32x32/apps/${PARLOWICK_APP_ID}.png)
