#!/usr/bin/env bash
# Reads nosk(1) as man shows it and checks its sections against the
# command's own help: check-manpage.sh PAGE NOSK
#   - lexgrog finds its NAME line;
#   - the sections come once each, in order;
#   - SYNOPSIS is every command's usage line and nothing else;
#   - OPTIONS holds the top-level options and no usage line;
#   - COMMANDS has one whole subsection per command, in order, each with the
#     command's description and every option of its --help.
# Needs man-db (man, lexgrog). Run by CTest when the page is built, and by
# scripts/check-deb.sh on the installed page.
set -euo pipefail
page=$1
nosk=$2
fail() { echo "check-manpage: FAIL: $*" >&2; exit 1; }
[ -f "$page" ] || fail "no page $page"

whatis=$(lexgrog "$page") || fail "lexgrog finds no NAME line in $page"
grep -q ': "nosk - ' <<<"$whatis" || fail "lexgrog reads: $whatis"

# Wide enough that no usage line or option name wraps.
text=$(MANWIDTH=200 MAN_KEEP_FORMATTING= man -l -P cat "$page" 2>/dev/null) || fail "man -l $page failed"
[ -n "$text" ] || fail "man -l $page shows nothing"

# The lines of one section (indent removed), up to the next section.
section() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s); next } on && NF { sub(/^ +/, ""); print }' <<<"$text"; }

want="NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS EXIT_STATUS ENVIRONMENT FILES SEE_ALSO"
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
echo "check-manpage: $page: sections in order; SYNOPSIS has the ${#cmds[@]} commands' usage; COMMANDS a whole section for each"
