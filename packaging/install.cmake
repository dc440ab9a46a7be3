# Installation under a prefix and the Debian package.
# The paths are fixed, not GNUInstallDirs: the application finds its resource directory
# as ../share/parlowick from its own bin/ (src/shell/resource_dir.cpp).
install(TARGETS parlowick parlowick-service RUNTIME DESTINATION bin)
# The resource directory: empty unless a build bundles its own ffmpeg there.
install(DIRECTORY DESTINATION share/parlowick)
# The local service's voice-activity model, found there from its own bin/ (coach/voice_detector.cpp).
install(FILES ${SILERO_VAD_MODEL} DESTINATION share/parlowick-service)
install(FILES ${SILERO_VAD_LICENSE} DESTINATION share/parlowick-service RENAME silero_vad.LICENSE)
# The licences of what the service carries: the libraries below and that model.
install(FILES ${WHISPER_SOURCE_DIR}/LICENSE DESTINATION share/parlowick-service RENAME whisper.cpp.LICENSE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/third-party-notices.txt DESTINATION share/parlowick-service
        RENAME THIRD-PARTY-NOTICES)
# Its recogniser's libraries, and ggml's CPU code for each instruction-set level, which the
# service loads from there (coach/recognizer.cpp).
set_target_properties(whisper ggml PROPERTIES PUBLIC_HEADER "")  # the libraries are private to it
install(TARGETS whisper ggml ggml-base LIBRARY DESTINATION lib/parlowick-service NAMELINK_SKIP)
install(DIRECTORY ${GGML_BACKEND_BUILD_DIR}/ DESTINATION lib/parlowick-service FILES_MATCHING PATTERN "libggml-cpu-*.so")
# sherpa-onnx's C API and ONNX Runtime, the interviewer's neural voices, private to it too.
install(FILES ${SHERPA_ONNX_LIBRARIES} DESTINATION lib/parlowick-service)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/${PARLOWICK_APP_ID}.desktop DESTINATION share/applications)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${PARLOWICK_APP_ID}.metainfo.xml
  ${PROJECT_BINARY_DIR}/packaging/${PARLOWICK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${PARLOWICK_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY ${PARLOWICK_ICON_THEME_DIR}/ DESTINATION share/icons/hicolor)
install(FILES ${PARLOWICK_ICON_SOURCE} DESTINATION share/icons/hicolor/scalable/apps RENAME ${PARLOWICK_APP_ID}.svg)

set(PARLOWICK_PACKAGE_MAINTAINER "Hollet <parlowick@hollet.com>" CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlowick)
set(CPACK_PACKAGE_VENDOR Hollet)
set(CPACK_PACKAGE_CONTACT ${PARLOWICK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Real-time AI meeting coach")
set(CPACK_PACKAGE_DESCRIPTION "Parlowick floats a small transparent window over a job interview or a meeting,
listens to the microphone and to the computer's playback, and shows live
transcripts and short coaching tips. It includes parlowick-service, a local
stand-in for the remote services.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Libraries from what the executables really link, and programs the application runs by name.
# (The local service's speech models come from the hub at first use, not from a package.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pulseaudio-utils, ffmpeg, xdg-utils")
# Loaded at run time (the tray), or reached through ALSA's default device (speech), or
# drawn by the UI (emoji tab icons): the application runs without them, with less.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libayatana-appindicator3-1 | libappindicator3-1, libasound2-plugins, fonts-noto-color-emoji")
include(CPack)
