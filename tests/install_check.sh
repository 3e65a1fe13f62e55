#!/bin/sh
# Installs the build in $1 under a temporary prefix and checks what lands.
set -eu
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/platterhunt" || { echo "no bin/platterhunt"; exit 1; }
test -f "$prefix/share/man/man1/platterhunt.1.gz" || { echo "no man1/platterhunt.1.gz"; exit 1; }
test -f "$prefix/share/doc/platterhunt/copyright" || { echo "no doc/platterhunt/copyright"; exit 1; }
status=0
"$prefix/bin/platterhunt" 2>"$prefix/usage.txt" || status=$?
test "$status" -eq 1 || { echo "installed program: status $status"; exit 1; }
grep -q "^Platterhunt filesystems 1.0.1" "$prefix/usage.txt" || { echo "no banner"; exit 1; }
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/platterhunt.1.gz" 2>/dev/null | grep -q "THE DISK TABLE" ||
    { echo "manual page does not render"; exit 1; }
fi
echo "installed and checked under $prefix"
