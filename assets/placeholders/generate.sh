#!/bin/sh
# Rebuilds the placeholder pictures in this folder.
# Needs: libfreetype-dev liblcms2-dev libjpeg62-turbo-dev fonts-dejavu-core
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null
"$build/generate_placeholders" "$here"
