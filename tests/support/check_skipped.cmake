# Checks the list of skips that skipped.cmake prints against records of each kind the tests
# leave: GoogleTest's reports, with a reason of plain words, one that XML escapes and one of two
# lines, and the record of a test defined as a command.
# cmake -DWORK=<scratch directory> -P check_skipped.cmake
file(REMOVE_RECURSE "${WORK}")
function(gtest_record suite test message)
  file(WRITE "${WORK}/${suite}.${test}.xml" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<testsuites tests=\"1\" name=\"AllTests\">
  <testsuite name=\"${suite}\" tests=\"1\" skipped=\"1\">
    <testcase name=\"${test}\" file=\"/src/t.cpp\" line=\"7\" status=\"run\" result=\"skipped\" classname=\"${suite}\">
      <skipped message=\"${message}\"><![CDATA[]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
")
endfunction()
gtest_record(Plain Words "/src/t.cpp:8&#x0A;emulator: it keeps the limit for itself&#x0A;")
gtest_record(Escaped Marks
             "/src/t.cpp:9&#x0A;cross build: the &quot;tool&quot; isn&apos;t &lt;here&gt; &amp; so&#x0A;")
gtest_record(Two Lines "/src/t.cpp:10&#x0A;the first line&#x0A;and the second&#x0A;")
file(WRITE "${WORK}/a_command.txt" "not installed: abidiff\n")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DRECORDS=${WORK}" -P
                        "${CMAKE_CURRENT_LIST_DIR}/skipped.cmake"
                ERROR_VARIABLE listed RESULT_VARIABLE status)
set(expected "
The tests that skipped, and why:
  Escaped.Marks: cross build: the \"tool\" isn't <here> & so
  Plain.Words: emulator: it keeps the limit for itself
  Two.Lines: the first line and the second
  a_command: not installed: abidiff
")
if(NOT status EQUAL 0 OR NOT listed STREQUAL expected)
  message(FATAL_ERROR "skipped.cmake (status ${status}) listed:\n${listed}\nnot:\n${expected}")
endif()
message("each skip listed with its reason")
