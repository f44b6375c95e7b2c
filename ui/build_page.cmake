# Builds the page into OUT_DIR: `npm ci` first when package-lock.json changed since the last
# install, then `vite build`. It runs under a lock on the source folder's node_modules, so presets
# that build at the same time take turns instead of installing over each other.
#   cmake -DUI_DIR=... -DOUT_DIR=... -DNPM=... -DNODE=... -P build_page.cmake
set(lock "${UI_DIR}/package-lock.json")
set(stamp "${UI_DIR}/node_modules/.tavrine-installed-lock")

file(READ "${lock}" wanted)
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT EXISTS "${UI_DIR}/node_modules/vite/bin/vite.js" OR NOT installed STREQUAL wanted)
  message(STATUS "page: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${rc})")
  endif()
  file(COPY_FILE "${lock}" "${stamp}")
endif()

execute_process(COMMAND "${NODE}" node_modules/vite/bin/vite.js build --outDir "${OUT_DIR}" --emptyOutDir
                        --logLevel warn
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: vite build failed (${rc})")
endif()
