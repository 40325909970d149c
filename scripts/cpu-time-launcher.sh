#!/usr/bin/env bash
# Compiler and linker launcher of a build whose cost is measured (see
# TAMSEL_CPU_LOG in scripts/env.sh): runs the command without ccache and
# appends "<user+sys CPU seconds> <output file>" to $TAMSEL_CPU_LOG.
out=unknown prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
times=$(mktemp)
/usr/bin/time -f "%U %S" -o "$times" "$@"
rc=$?
awk -v out="$out" 'NF == 2 && $1 ~ /^[0-9.]+$/ { printf "%.2f %s\n", $1 + $2, out }' "$times" >> "${TAMSEL_CPU_LOG:?}"
rm -f "$times"
exit $rc
