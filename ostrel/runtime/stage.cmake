# Stages the runtime as it unpacks into vendor/electron-linux-amd64/: the launcher at the root, the boot file, our
# module (with its file chooser, run by the system's Python) and the npm-installed playwright-core under runtime/. The stage is made afresh each time, so a file
# dropped from the sources leaves the archive too.
#   -DSRC=<ostrel/runtime> -DNPM_DIR=<npm install> -DSTAGE=<scratch folder> -DSTAMP=<file touched when done>

set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/runtime/electron ${STAGE}/runtime/node_modules)
file(COPY ${SRC}/bin/electron DESTINATION ${STAGE}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY ${SRC}/boot.js ${SRC}/package.json DESTINATION ${STAGE}/runtime FILE_PERMISSIONS ${file_mode})
file(GLOB module_files ${SRC}/electron/*.js ${SRC}/electron/*.py)
file(COPY ${module_files} DESTINATION ${STAGE}/runtime/electron FILE_PERMISSIONS ${file_mode})
file(COPY ${NPM_DIR}/node_modules/playwright-core DESTINATION ${STAGE}/runtime/node_modules
     FILE_PERMISSIONS ${file_mode}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(TOUCH ${STAMP})
