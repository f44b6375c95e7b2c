#!/usr/bin/env bash
# scripts/install on a built tree, into a home folder of the test's own: the versioned layout,
# the `current` link, the program finding its model runtime beside it, the desktop entry with the
# address scheme, the icon, and a second install of the same version replacing the first whole.
set -euo pipefail
build=$1
source=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail() { echo "FAIL $*"; exit 1; }

install() { env -u XDG_DATA_HOME HOME="$home" "$source/scripts/install" "$build" >/dev/null; }
install
version=$(cat "$build/version")
lib="$home/.local/lib/tavrine"

[ "$(readlink "$lib/current")" = "versions/$version" ] || fail "current names versions/$version"
[ -x "$lib/versions/$version/tavrine" ] || fail "the program is in its version folder"
[ -f "$lib/versions/$version/libonnxruntime.so.1" ] && [ ! -L "$lib/versions/$version/libonnxruntime.so.1" ] ||
  fail "the model runtime is a file beside the program"
[ "$(readlink "$home/.local/bin/tavrine")" = "$lib/current/tavrine" ] || fail "~/.local/bin/tavrine links current"

# The program starts from anywhere with an empty environment: its runtime is found through $ORIGIN.
status=0
(cd / && env -i "$home/.local/bin/tavrine" --inference-worker) || status=$?
[ "$status" = 2 ] || fail "the installed program runs (worker usage answered $status)"

entry="$home/.local/share/applications/app.tavrine.Tavrine.desktop"
grep -qx 'MimeType=x-scheme-handler/tavrine;' "$entry" || fail "the entry claims the tavrine scheme"
grep -qx "Exec=\"$lib/current/tavrine\" %u" "$entry" || fail "the entry starts current with the address"
grep -qx 'Icon=app.tavrine.Tavrine' "$entry" || fail "the entry names the icon"
icon="$home/.local/share/icons/hicolor/256x256/apps/app.tavrine.Tavrine.png"
[ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "the icon is a PNG"

install
[ "$(ls -A "$lib/versions")" = "$version" ] || fail "a reinstall leaves one version folder: $(ls -A "$lib/versions")"
[ "$(ls -A "$lib")" = "$(printf 'current\nversions')" ] || fail "no temporary links are left: $(ls -A "$lib")"
echo "install layout ok"
