# Makes nosk.1.gz from the built command: help2man turns its --help into the
# page, each command's own --help (nosk serve --help, ...) becomes a
# subsection of COMMANDS, and docs/nosk.h2m adds the hand-written parts.
#   cmake -DNOSK=path/to/nosk -DHELP2MAN=... -DGZIP=... -DHAND=docs/nosk.h2m
#         -DOUT=nosk.1.gz -P make-manpage.cmake
foreach(var NOSK HELP2MAN GZIP HAND OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make-manpage: ${var} not given")
  endif()
endforeach()

function(run_checked out_var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make-manpage: '${ARGN}' failed (${rc}): ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# roff: a backslash is \e, a hyphen that must stay one is \-.
function(roff_escape out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The commands are the lines indented under "Subcommands:" in the top help,
# so a new command reaches the page without editing this script.
run_checked(top ${NOSK} --help)
string(FIND "${top}" "\nSubcommands:\n" at)
if(at LESS 0)
  message(FATAL_ERROR "make-manpage: no Subcommands in 'nosk --help'")
endif()
string(SUBSTRING "${top}" ${at} -1 listing)
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*  " found "${listing}")
if(NOT found)
  message(FATAL_ERROR "make-manpage: no commands listed in 'nosk --help'")
endif()

set(synopsis "")
set(commands "")
foreach(entry IN LISTS found)
  string(STRIP "${entry}" sub)
  run_checked(raw ${NOSK} ${sub} --help)
  if(NOT raw MATCHES "Usage: nosk ${sub}([^\n]*)")
    message(FATAL_ERROR "make-manpage: no usage line in 'nosk ${sub} --help'")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" args)
  roff_escape(args "${args}")
  # One line each: in an include file a line that is only "[OPTIONS]"
  # would start a section of that name.
  string(APPEND synopsis "\\fBnosk ${sub}\\fR ${args}\n.br\n")

  # help2man converts this command's help; keep its description and
  # options, as a subsection of COMMANDS.
  run_checked(page ${HELP2MAN} --no-info --no-discard-stderr
              "--help-option=${sub} --help" --version-option=--version ${NOSK})
  string(FIND "${page}" "\n.SH DESCRIPTION\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "make-manpage: help2man gave no DESCRIPTION for ${sub}")
  endif()
  math(EXPR start "${start} + 17")
  string(SUBSTRING "${page}" ${start} -1 body)
  string(REGEX REPLACE "\n\\.SH [^\n]*\n" "\n.PP\nOptions:\n" body "${body}")
  string(REGEX REPLACE "\n\\.SS \"([^\"\n]*)\"\n" "\n.PP\n\\1\n" body "${body}")
  string(APPEND commands ".SS \"nosk ${sub}\"\n${body}")
endforeach()

# help2man reads a line that is only [NAME] or /pattern/ as the start of a
# section: "\&" in front keeps such a line of help text as text.
string(REGEX REPLACE "\n([[/])" "\n\\\\&\\1" commands "${commands}")

get_filename_component(dir "${OUT}" DIRECTORY)
set(generated "${dir}/nosk-commands.h2m")
file(WRITE "${generated}" "[SYNOPSIS]\n${synopsis}\\fBnosk\\fR \\-\\-help | \\-\\-version\n\n[COMMANDS]\n${commands}")

string(REGEX REPLACE "\\.gz$" "" page_file "${OUT}")
run_checked(ignored ${HELP2MAN} --no-info --no-discard-stderr --section=1
            --include=${generated} --include=${HAND} --output=${page_file} ${NOSK})
run_checked(ignored ${GZIP} -9nf ${page_file})
