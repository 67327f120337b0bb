#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing.
#   scripts/deps.sh        what ./run and ./test need
#   scripts/deps.sh --ci   also the format check and the packaging tools that CI uses
set -euo pipefail
pkgs=(cmake g++ make pkg-config qt6-base-dev qt6-serialport-dev qt6-svg-dev libqt6svg6
      qt6-qpa-plugins libgl-dev fonts-wqy-microhei libgtest-dev libgmock-dev libbenchmark-dev
      socat clang libclang-rt-14-dev ccache ser2net libtelnet-dev
      libmosquitto-dev mosquitto mosquitto-clients openssl)
if [ "${1:-}" = "--ci" ]; then
  pkgs+=(clang-format dpkg-dev file desktop-file-utils appstream lintian)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
