#!/usr/bin/env bash
# Installs what building and testing Quenra needs on Debian 12. Idempotent and quiet when
# everything is present; runs apt-get update only when a package has to be installed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # build
  g++ cmake ninja-build make pkg-config
  libtbb-dev libcli11-dev
  # OpenEXR: the EXR sequence writer, and exrheader/exrinfo, the peers of its tests
  libopenexr-dev openexr
  # a compiler cache: rebuilds and fresh clones reuse what was compiled before
  ccache
  # the PNG previews of quenra-cli
  libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the parser fuzzers: clang with libFuzzer
  clang libclang-rt-14-dev
  # the source layout check of make test
  clang-format
  # LibRaw: Canon CRX decoding, and the reference reader of the DNG peer tests
  libraw-dev
  # the built-in dense optical flow
  libopencv-video-dev
  # peers of the reader tests
  libgdcm-tools dcmtk python3-numpy python3-tifffile libimage-exiftool-perl
  # dcraw_emu: written DNGs rendered against their sources
  libraw-bin
  # ffprobe/ffmpeg: movie geometry and frame count, and the decoding fallback of the QuickTime reader
  ffmpeg
  # the man page of quenra-cli, made from its --help at build time
  help2man
  # tiny ONNX models for the ONNX Runtime tests
  python3-onnx
  # ONNX Runtime comes from the npm registry
  nodejs npm
  # the desktop window: Qt 6, the QML modules main.qml imports, and the offscreen platform its
  # tests run on
  qt6-base-dev qt6-declarative-dev qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-workerscript
  # the window's network tests make their HTTPS server's certificate at test time
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm may come with Node.js from elsewhere; only a missing command counts
    if [[ "$p" == npm || "$p" == nodejs ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime: only the shared library of the pinned npm package; its install script never runs.
ort_version=1.30.0
ort_sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
ort_member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
ort_dir="$root/third_party/onnxruntime/lib"
ort_lib="$ort_dir/libonnxruntime.so.1"
cache="$root/third_party/.cache"

sha_ok() { [[ -f "$1" ]] && [[ "$(sha256sum "$1" | cut -d' ' -f1)" == "$ort_sha256" ]]; }

if ! sha_ok "$ort_lib"; then
  mkdir -p "$cache" "$ort_dir"
  tarball="$cache/onnxruntime-node-$ort_version.tgz"
  if [[ ! -f "$tarball" ]]; then
    echo "install-deps: fetching onnxruntime-node@$ort_version"
    (cd "$cache" && npm pack "onnxruntime-node@$ort_version" --silent --ignore-scripts >/dev/null)
  fi
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  tar -xzf "$tarball" -C "$tmp" "$ort_member"
  if ! sha_ok "$tmp/$ort_member"; then
    echo "install-deps: libonnxruntime.so.1 from onnxruntime-node@$ort_version has an unexpected SHA-256" >&2
    rm -f "$tarball"
    exit 1
  fi
  install -m 0644 "$tmp/$ort_member" "$ort_lib"
fi
