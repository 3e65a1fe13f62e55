#!/bin/sh
# Checks the layers of the program's folders, as the build enforces them:
#   1. each library's include path shows exactly its own folder and the ones
#      below it (an include running up a layer does not even preprocess);
#   2. no source names a header by a relative path around that;
#   3. no two files include each other, directly or through others (a file
#      and its header count as one).
# Usage: layering_check.sh SOURCE_DIR BUILD_DIR CXX
set -eu
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
cxx=$3
folders="base readers platform disk search report places passes cli"
# What each folder may include, itself included.
allowed() {
  case $1 in
    base) echo "base" ;;
    readers) echo "readers base" ;;
    platform) echo "platform readers base" ;;
    disk) echo "disk platform readers base" ;;
    search) echo "search base" ;;
    report) echo "report search base" ;;
    places) echo "places report search disk platform readers base" ;;
    passes) echo "passes report search disk platform readers base" ;;
    cli) echo "cli passes places report search disk platform readers base" ;;
  esac
}
failures=0
# The compiler runs in an empty directory, where a quoted include finds
# nothing beside the file it is given.
empty=$(mktemp -d)
trap 'rmdir "$empty"' EXIT
for layer in $folders; do
  for folder in $folders; do
    header=$(cd "$source_dir" && ls "$folder"/*.h | head -n 1)
    if (cd "$empty" && printf '#include "%s"\n' "$header" |
      "$cxx" -std=c++20 -E -x c++ -I "$build_dir/layers/$layer" - >/dev/null 2>&1); then
      seen=yes
    else
      seen=no
    fi
    case " $(allowed "$layer") " in
      *" $folder "*) want=yes ;;
      *) want=no ;;
    esac
    if [ "$seen" != "$want" ]; then
      echo "layer $layer: including $header should be $want, is $seen"
      failures=$((failures + 1))
    fi
  done
done

cd "$source_dir"
if grep -n '#include "\.\.*/' $(for f in $folders; do echo "$f"/*.h "$f"/*.cpp; done); then
  echo "an include above names a header by a relative path"
  failures=$((failures + 1))
fi

# Every include of every source names a folder its layer may see.
for layer in $folders; do
  for file in "$layer"/*.h "$layer"/*.cpp; do
    for folder in $(sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$file" | sort -u); do
      case " $(allowed "$layer") " in
        *" $folder "*) ;;
        *)
          echo "$file includes from $folder/, above or beside its layer"
          failures=$((failures + 1))
          ;;
      esac
    done
  done
done

# Edges "includer included" between rooms (a path without its extension).
edges=$(for file in $(for f in $folders; do echo "$f"/*.h "$f"/*.cpp; done); do
  sed -n 's/^#include "\([a-z_]*\/[a-z_]*\)\.h".*/\1/p' "$file" |
    while read -r target; do
      room=${file%.*}
      [ "$target" = "$room" ] || echo "$room $target"
    done
done)
if ! printf '%s\n' "$edges" | tsort >/dev/null 2>"$build_dir/layering_loops.txt"; then
  cat "$build_dir/layering_loops.txt"
  echo "files include each other in a circle"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "layers hold: no include runs up, no circle"
[ "$failures" -eq 0 ]
