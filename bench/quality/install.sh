#!/bin/bash
# Debian packages the quality suite needs: the peers (FFmpeg, OpenCV, scikit-image), the plot
# (matplotlib) and photographs to make clips from (MATE's backgrounds). Installs only what is
# missing and prints nothing when everything is there.
set -euo pipefail

packages=(ffmpeg python3-numpy python3-opencv python3-skimage python3-matplotlib mate-backgrounds)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "quality: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
