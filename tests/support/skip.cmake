# A test that cannot run here: prints why, which CTest takes for a skip, and records the reason
# for the list of skips that CTest prints after the run.
# cmake -DREASON=<why> -DRECORD=<file> -P skip.cmake
message("SKIP: ${REASON}")
file(WRITE "${RECORD}" "${REASON}\n")
