#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their peers need.
# Fast when everything is already there: only missing packages go to apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libdcmtk-dev dcmtk libopenjp2-7-dev libopenjp2-tools
  libfmt-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libboost-system-dev libboost-locale-dev libeigen3-dev
  qtbase5-dev libcurl4-openssl-dev zlib1g-dev libzstd-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dicom3tools python3-pydicom python3-numpy python3-gdcm python3-pil python3-nibabel
  libgdcm-tools dcm2niix orthanc orthanc-dicomweb orthanc-gdcm curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Orthanc's Debian package starts a system service; tests start their own instances.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop orthanc 2>/dev/null || true; fi
if [ -x /etc/init.d/orthanc ]; then $SUDO /etc/init.d/orthanc stop >/dev/null 2>&1 || true; fi
