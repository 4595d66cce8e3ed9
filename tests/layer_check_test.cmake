# The layer check refuses what it must and lets the rest be: each case is a
# tree of one file, checked on its own.
#   cmake -DCHECK=<scripts/check-layers.cmake> -DWORK=<scratch dir> -P layer_check_test.cmake
set(cases
  # file                           include                 refused?
  "fleet/rows.cpp|console/terminal.h|yes"
  "production/log.cpp|console/trace_file.h|yes"
  "status/view.cpp|console/progress.h|yes"
  "fleet/rows.cpp|cli/commands.h|yes"
  "status/view.cpp|fleet/fleet.h|yes"
  "service/image.cpp|status/status_view.h|yes"
  "line/port.cpp|unistd.h|yes"
  "console/progress.cpp|fleet/fleet.h|no"
  "fleet/rows.cpp|production/production_line.h|no"
  "cli/serve.cpp|console/terminal.h|no"
  "line/port_posix.cpp|unistd.h|no")

set(failures "")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 header)
  list(GET fields 2 refused)
  set(root "${WORK}/case${n}")
  math(EXPR n "${n} + 1")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/${file}" "#include \"${header}\"\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${root} -P "${CHECK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(refused STREQUAL "yes")
    if(rc EQUAL 0 OR NOT out MATCHES "${file} includes")
      string(APPEND failures "  ${file} including ${header} was let through\n")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "  ${file} including ${header} was refused:\n${out}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "Layer check cases that went wrong:\n${failures}")
endif()
message(STATUS "${n} layer check cases as expected")
