#!/usr/bin/env bash
# Refreshes assets/icons/ from the MIT-licensed Tabler icon set (npm package
# @tabler/icons, outline style). The icons are committed, so building needs no network;
# run this only to update them. Usage: scripts/update_icons.sh [VERSION]
set -euo pipefail
cd "$(dirname "$0")/.."
version="${1:-3.57.0}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "@tabler/icons@${version}" >/dev/null && tar xzf ./*.tgz)
src="$work/package/icons/outline"
dest="assets/icons"
mkdir -p "$dest"

# Icon name used by the views -> Tabler name. These are tinted at run time.
declare -A icons=(
    [lock]=lock
    [history]=history
    [terminal-2]=terminal-2
    [settings]=settings
    [shield-lock]=shield-lock
    [shield-check]=shield-check
    [file-text]=file-text
    [database]=database
    [gauge]=gauge
    [clock]=clock
    [info-circle]=info-circle
    [ico-source]=folder
    [ico-destination]=database-export
    [ico-password]=key
    [ico-confirmation]=lock-check
    [restore-file]=file-zip
    [restore-folder]=folder-open
    [restore-password]=key
    [list-details]=list-details
)
for name in "${!icons[@]}"; do
    cp "$src/${icons[$name]}.svg" "$dest/$name.svg"
done

# The eye icons are shown as they are: give them the muted text colour.
for name in eye eye-off; do
    sed 's/currentColor/#46536D/g' "$src/$name.svg" >"$dest/$name.svg"
done

cp "$work/package/LICENSE" "$dest/LICENSE"
echo "Tabler icons ${version}: ${#icons[@]} tinted icons and 2 eye icons in $dest"
