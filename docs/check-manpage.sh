#!/usr/bin/env bash
# Reads nosk(1) as man shows it and checks its sections against the
# command's own help and its sources:
#   check-manpage.sh PAGE NOSK [SOURCES [DIALOG_PAGE]]
#   - lexgrog finds its NAME line;
#   - the sections come once each, in order;
#   - SYNOPSIS is every command's usage line and nothing else;
#   - OPTIONS holds the top-level options and no usage line;
#   - COMMANDS has one whole subsection per command, in order, each with the
#     command's description and every option of its --help;
#   - ENDING A RUN has a rule, with its exit status, for each option that
#     ends a run;
#   - RECORDS names every field the --log records carry, COMMAND AFTER A
#     SERVING every NOSK_ variable the --on-complete command gets, METRICS
#     every metric /metrics serves with its states and results: all read
#     from the sources (SOURCES, the checkout by default), so that one added
#     there and not here fails;
#   - every NOSK_ variable the programs read is under ENVIRONMENT, in this
#     page and in Ambrel_Nosk(1) (DIALOG_PAGE, docs/Ambrel_Nosk.1 by default).
# Needs man-db (man, lexgrog). Run by CTest when the page is built, and by
# scripts/check-deb.sh on the installed page.
set -euo pipefail
page=$1
nosk=$2
src=${3:-$(dirname "$0")/..}
dialog_page=${4:-$src/docs/Ambrel_Nosk.1}
fail() { echo "check-manpage: FAIL: $*" >&2; exit 1; }
[ -f "$page" ] || fail "no page $page"

whatis=$(lexgrog "$page") || fail "lexgrog finds no NAME line in $page"
grep -q ': "nosk - ' <<<"$whatis" || fail "lexgrog reads: $whatis"

# No hyphenation: a word checked for must stay whole.
export MANROFFOPT="${MANROFFOPT:+$MANROFFOPT }-rHY=0"
# Wide enough that no usage line or option name wraps.
text=$(MANWIDTH=200 MAN_KEEP_FORMATTING= man -l -P cat "$page" 2>/dev/null) || fail "man -l $page failed"
[ -n "$text" ] || fail "man -l $page shows nothing"

# The lines of one section (indent removed), up to the next section.
section() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s); next } on && NF { sub(/^ +/, ""); print }' <<<"$text"; }

want="NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS ENDING_A_RUN RECORDS COMMAND_AFTER_A_SERVING METRICS EXIT_STATUS ENVIRONMENT FILES SEE_ALSO"
# Section titles stand alone in capitals at the left; the page's header and
# footer lines hold lower case.
got=$(grep -E '^[A-Z][A-Z ]*[A-Z]$' <<<"$text" | tr ' ' _ | paste -sd' ')
[ "$got" = "$want" ] || fail "sections are '$got', want '$want'"

mapfile -t cmds < <("$nosk" --help | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z0-9-]*\)  .*/\1/p')
[ ${#cmds[@]} -ge 1 ] || fail "no commands in '$nosk --help'"

synopsis=""
for cmd in "${cmds[@]}"; do
  usage=$("$nosk" "$cmd" --help | sed -n 's/^Usage: //p')
  [ -n "$usage" ] || fail "'$nosk $cmd --help' has no usage line"
  synopsis+="$usage"$'\n'
done
synopsis+="nosk --help | --version"
[ "$(section SYNOPSIS)" = "$synopsis" ] ||
  fail "SYNOPSIS is:"$'\n'"$(section SYNOPSIS)"$'\n'"want:"$'\n'"$synopsis"

options=$(section OPTIONS)
! grep -q '^nosk ' <<<"$options" || fail "OPTIONS holds usage lines:"$'\n'"$options"
for opt in --help --version; do
  grep -q -- "$opt" <<<"$options" || fail "OPTIONS does not show $opt"
done

commands=$(section COMMANDS)
# Subsection titles are indented three spaces in the page, the text seven.
titles=$(awk '/^[A-Z]/ { on = ($0 == "COMMANDS"); next } on && /^   [^ ]/ { sub(/^ +/, ""); print }' <<<"$text")
[ "$titles" = "$(printf 'nosk %s\n' "${cmds[@]}")" ] || fail "COMMANDS subsections are:"$'\n'"$titles"
for cmd in "${cmds[@]}"; do
  sub=$(awk -v t="   nosk $cmd" '/^[A-Z]/ { in_c = ($0 == "COMMANDS"); on = 0; next }
    in_c && /^   [^ ]/ { on = ($0 == t); next } on' <<<"$text")
  help=$("$nosk" "$cmd" --help)
  description=$(head -n 1 <<<"$help")
  grep -qF -- "$description" <<<"$sub" || fail "'nosk $cmd' does not start with its description '$description'"
  for opt in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -q -- "$opt" <<<"$sub" || fail "the section 'nosk $cmd' does not show $opt"
  done
done

# A section's lines as shown, indent kept.
shown() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s); next } on && NF' <<<"${2:-$text}"; }
# Whether NAME is the tag of an entry (.TP) in the lines given: the tags
# stand seven columns in, alone or with others ("start, end").
tagged() { grep -qE "^ {7}([A-Za-z0-9_-]+, )*$1(,| |\$)" <<<"$2"; }

# The rules that end a run: each option is serve's, and its entry tells the
# exit status.
serve_help=$("$nosk" serve --help)
ending=$(shown "ENDING A RUN")
for opt in --until --count --idle-exit; do
  grep -q -- "$opt" <<<"$serve_help" || fail "'nosk serve --help' has no $opt"
  entry=$(awk -v o="$opt" '/^       [^ ]/ { on = (index($0, o) == 8); } on' <<<"$ending")
  [ -n "$entry" ] || fail "ENDING A RUN has no entry for $opt"
  grep -qE 'Exit +[0-9]' <<<"$entry" || fail "ENDING A RUN does not say how $opt exits:"$'\n'"$entry"
done

# The sources the programs are built from: not the tests, benchmarks,
# fuzzers or build trees.
mapfile -t sources < <(find "$src" \( -name '.git' -o -path "$src/build*" -o -name tests -o -name bench \
  -o -name fuzz \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -type f -print)
[ ${#sources[@]} -gt 0 ] || fail "no sources under $src"
# The keys of the JSON object built from the first line that matches START
# to the next that matches END: a function's body, or an object literal.
keys_of() {
  awk -v start="$1" -v end="$2" '$0 ~ start { on = 1 } on { print; if ($0 ~ end) exit }' "${sources[@]}" |
    grep -oE '(\{|j\[)"[a-z_]+"(,|\])' | sed -E 's/^(\{|j\[)"//; s/"(,|\])$//' | awk '!seen[$0]++'
}
mapfile -t record_keys < <(keys_of ' RecordJson\\(.*\\) \\{$' '^}')
mapfile -t command_keys < <(keys_of ' CommandJson\\(.*\\) \\{$' '^}')
mapfile -t after_keys < <(keys_of '\\{"kind", "on_complete"\\}' '^ *};')
[ ${#record_keys[@]} -ge 10 ] || fail "found only '${record_keys[*]}' as the record's fields in the sources"
[ ${#command_keys[@]} -ge 5 ] || fail "found only '${command_keys[*]}' as the command's fields in the sources"
[ ${#after_keys[@]} -ge 3 ] || fail "found only '${after_keys[*]}' as the on_complete record's fields in the sources"
records=$(shown RECORDS)
for key in "${record_keys[@]}" "${command_keys[@]}"; do
  tagged "$key" "$records" || fail "RECORDS has no entry for the field $key"
done
for key in "${after_keys[@]}"; do
  grep -qw -- "$key" <<<"$records" || fail "RECORDS does not name the on_complete record's field $key"
done

# The command after a serving gets NOSK_ and each field's name in capitals
# (its value the record's), and the variables the sources name outright.
after=$(section "COMMAND AFTER A SERVING")
mapfile -t given < <(printf 'NOSK_%s\n' "${record_keys[@]^^}")
environment=$(shown ENVIRONMENT)
dialog_text=$(MANWIDTH=200 man -l -P cat "$dialog_page" 2>/dev/null) || fail "man -l $dialog_page failed"
dialog_environment=$(shown ENVIRONMENT "$dialog_text")
# Read by the programs: named where the environment is read.
mapfile -t read_vars < <(grep -hE 'getenv|Env\(|EnvironmentVariable' "${sources[@]}" |
  grep -oE '"NOSK_[A-Z0-9_]+"' | tr -d '"' | sort -u)
mapfile -t named_vars < <(grep -ohE '"NOSK_[A-Z0-9_]+"' "${sources[@]}" | tr -d '"' | sort -u)
[ ${#read_vars[@]} -ge 1 ] || fail "found no NOSK_ variable read in the sources"
for var in "${read_vars[@]}"; do
  tagged "$var" "$environment" || fail "ENVIRONMENT does not list $var"
  tagged "$var" "$dialog_environment" || fail "ENVIRONMENT of $dialog_page does not list $var"
done
for var in "${given[@]}" "${named_vars[@]}"; do
  grep -qw -- "$var" <<<"$after" || tagged "$var" "$environment" ||
    fail "$var is in neither COMMAND AFTER A SERVING nor ENVIRONMENT"
done

# Each metric (a name given with its Prometheus type), and the states and
# results its labels take.
metrics=$(shown METRICS)
mapfile -t metric_names < <(grep -ohE '"nosk_[a-z0-9_]+", "(counter|gauge|histogram|summary|untyped)"' "${sources[@]}" |
  cut -d'"' -f2 | sort -u)
[ ${#metric_names[@]} -ge 5 ] || fail "found only '${metric_names[*]}' as metrics in the sources"
for name in "${metric_names[@]}"; do
  tagged "$name" "$metrics" || fail "METRICS has no entry for $name"
done
labels_of() {
  awk -v start="$1" '$0 ~ start { on = 1 } on && /names\{/ { print; exit }' "${sources[@]}" | grep -oE '"[a-z]+"' | tr -d '"'
}
mapfile -t states < <(labels_of '& StateNames\\(\\) \\{')
mapfile -t results < <(labels_of '& ResultNames\\(\\) \\{')
[ ${#states[@]} -ge 3 ] && [ ${#results[@]} -ge 3 ] || fail "found states '${states[*]}' and results '${results[*]}' in the sources"
for word in "${states[@]}" "${results[@]}"; do
  grep -qw -- "$word" <<<"$metrics" || fail "METRICS does not name the label value $word"
done

echo "check-manpage: $page: sections in order; SYNOPSIS has the ${#cmds[@]} commands' usage; COMMANDS a whole section for each"
echo "check-manpage: ${#record_keys[@]} + ${#command_keys[@]} record fields, ${#given[@]} + ${#named_vars[@]} NOSK_ variables (${#read_vars[@]} read: ${read_vars[*]}), ${#metric_names[@]} metrics with ${#states[@]} states and ${#results[@]} results: all documented"
