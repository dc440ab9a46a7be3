find_program(NPM npm REQUIRED)

# Installs the npm packages of DIR from its lock file when package.json or the lock
# changes; OUT_STAMP names a file that rules can depend on.
function(npm_ci dir out_stamp comment)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/package.json ${dir}/package-lock.json
    COMMENT ${comment}
    VERBATIM)
  set(${out_stamp} ${stamp} PARENT_SCOPE)
endfunction()
