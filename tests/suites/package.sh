#!/usr/bin/env bash
# Builds the Debian package from a Release build of its own (build-package,
# with Debian's hardening flags from dpkg-buildflags) and checks it:
# - lintian: no errors (warnings and infos are listed here);
# - desktop-file-validate on the desktop entry, appstreamcli on the metainfo;
# - the files it must hold;
# - unpacked with dpkg-deb -x into a scratch root, each program there answers
#   --help (and the player --version) with exit status 0, with no display.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build-package
jobs=${LUMETTA_JOBS:-2}
started=$SECONDS

for tool in lintian desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps help2man rsvg-convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "package: $tool is missing (deps/debian.txt lists its package)" >&2
    exit 1
  fi
done

# As a Debian build would: hardening (fortify, relro, bindnow) in every program.
# Given on every configure (CMake reads CXXFLAGS only for a new build folder,
# and CPPFLAGS, which holds the fortify switch, never).
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DLUMETTA_WITH_TESTS=OFF -DLUMETTA_WITH_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
rm -f "$build"/lumetta_*.deb
cmake --build "$build" --target package >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/lumetta_${version}_amd64.deb
if [ ! -f "$deb" ]; then
  echo "package: $deb was not made; there is: $(cd "$build" && ls ./*.deb 2>/dev/null)" >&2
  exit 1
fi
echo "package: $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --field "$deb" Package Version Architecture Depends

status=0
fail() {
  echo "package: FAILED: $*" >&2
  status=1
}

# lintian: errors fail (its exit status 1; 2 and above: it could not run);
# warnings and infos are listed, to be read in the log. (It grumbles about
# running as root, as on CI; that is no finding.)
lintian_log=$build/lintian.log
lintian_status=0
lintian --display-info --fail-on error "$deb" >"$lintian_log" 2>&1 || lintian_status=$?
grep -E '^[EWIPXO]: ' "$lintian_log" || echo "lintian: no tags"
echo "lintian: $(grep -c '^E: ' "$lintian_log" || true) errors, $(grep -c '^W: ' "$lintian_log" || true) warnings, $(grep -c '^I: ' "$lintian_log" || true) infos"
if [ "$lintian_status" -eq 1 ] || grep -q '^E: ' "$lintian_log"; then
  fail "lintian reports errors"
elif [ "$lintian_status" -ne 0 ]; then
  fail "lintian did not run (status $lintian_status): $(cat "$lintian_log")"
fi

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

expected=(
  usr/bin/lumetta-player
  usr/bin/lumetta-mix
  usr/bin/lumetta-demo-songs
  usr/bin/lumetta-melody
  usr/share/man/man1/lumetta-player.1.gz
  usr/share/man/man1/lumetta-mix.1.gz
  usr/share/man/man1/lumetta-demo-songs.1.gz
  usr/share/man/man1/lumetta-melody.1.gz
  usr/share/icons/hicolor/scalable/apps/lumetta-player.svg
  usr/share/doc/lumetta/copyright
  usr/share/doc/lumetta/changelog.gz
)
for size in 16 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/lumetta-player.png")
done
for file in "${expected[@]}"; do
  [ -s "$unpacked/$file" ] || fail "$file is not in the package"
done
for size in 16 32 48 64 128 256; do
  png=$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/lumetta-player.png
  [ -f "$png" ] && ! file -b "$png" | grep -q "PNG image data, $size x $size" && fail "$png is not a ${size}x${size} PNG"
done

desktop_files=("$unpacked"/usr/share/applications/*.desktop)
metainfo_files=("$unpacked"/usr/share/metainfo/*.metainfo.xml)
if [ ${#desktop_files[@]} -ne 1 ] || [ ! -f "${desktop_files[0]}" ]; then
  fail "one desktop entry expected, found: ${desktop_files[*]}"
elif [ ${#metainfo_files[@]} -ne 1 ] || [ ! -f "${metainfo_files[0]}" ]; then
  fail "one metainfo file expected, found: ${metainfo_files[*]}"
else
  desktop=${desktop_files[0]}
  metainfo=${metainfo_files[0]}
  desktop-file-validate "$desktop" || fail "desktop-file-validate: $desktop"
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: $metainfo"
  # The three must name the same application: the metainfo's id, the desktop
  # entry's file name, and (through its icon) the icon installed.
  id=$(basename "$metainfo" .metainfo.xml)
  [ "$(basename "$desktop" .desktop)" = "$id" ] || fail "desktop entry $(basename "$desktop") is not named after the id $id"
  grep -q "<id>$id</id>" "$metainfo" || fail "$metainfo does not carry the id $id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "$metainfo does not launch $id.desktop"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [ -f "$unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the desktop entry's icon $icon is not installed"
  grep -q '^Exec=lumetta-player %f$' "$desktop" || fail "the desktop entry's Exec does not pass a folder (%f)"
  grep -q '^StartupWMClass=lumetta-player$' "$desktop" || fail "the desktop entry does not name the windows' class"
fi

# The installed programs, run from the unpacked root with no display: each
# answers --help, the player --version too.
runs=(
  "lumetta-player --help"
  "lumetta-player --version"
  "lumetta-mix --help"
  "lumetta-demo-songs --help"
  "lumetta-melody --help"
)
for run in "${runs[@]}"; do
  read -r program option <<<"$run"
  out=$build/installed-$program$option.out
  if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$unpacked/usr/bin/$program" "$option" >"$out" 2>&1; then
    [ -s "$out" ] || fail "$program $option printed nothing"
    echo "package: $program $option: exit 0, $(wc -l <"$out") lines"
  else
    fail "$program $option exited with $?: $(cat "$out")"
  fi
done
grep -qx "lumetta-player $version" "$build/installed-lumetta-player--version.out" \
  || fail "lumetta-player --version says '$(cat "$build/installed-lumetta-player--version.out")', not lumetta-player $version"

echo "package: $((SECONDS - started)) s"
exit $status
