# Gives the files CPack is about to package the permissions their packages should have, whatever
# the umask they were installed under: readable by all, writable by the owner alone, executable
# (and directories searchable) where they were by anyone. CPack runs it before each generator.
find_program(CHMOD chmod REQUIRED)
execute_process(COMMAND "${CHMOD}" -R u+rwX,go+rX,go-w "${CPACK_TEMPORARY_DIRECTORY}"
                COMMAND_ERROR_IS_FATAL ANY)
