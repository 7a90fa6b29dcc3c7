# Stages the runtime as it unpacks into vendor/electron-linux-amd64/ and packs it, every file sorted, with fixed
# modes and time, so that the archive's bytes do not depend on the checkout, the umask or the clock.
#   -DSRC=<ostrel/runtime> -DNPM_DIR=<npm install> -DSTAGE=<scratch folder> -DOUT=<zip> -DNODE=<node>

set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/runtime/electron ${STAGE}/runtime/node_modules)
file(COPY ${SRC}/bin/electron DESTINATION ${STAGE}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY ${SRC}/boot.js ${SRC}/package.json DESTINATION ${STAGE}/runtime FILE_PERMISSIONS ${file_mode})
file(GLOB module_files ${SRC}/electron/*.js)
file(COPY ${module_files} DESTINATION ${STAGE}/runtime/electron FILE_PERMISSIONS ${file_mode})
file(COPY ${NPM_DIR}/node_modules/playwright-core DESTINATION ${STAGE}/runtime/node_modules
     FILE_PERMISSIONS ${file_mode}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# CMake's own zip writer stores each file's change time, which differs with every staging; a small Node packer
# of ours writes the same archive without it.
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(COMMAND ${NODE} ${SRC}/tools/make-zip.js ${OUT} ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing ${OUT} failed")
endif()
