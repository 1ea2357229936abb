#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their peers need (the peers' start
# scripts are in Tests/Peers), and the test material that comes from a package's files only.
# Fast when everything is already there: only missing packages go to apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libdcmtk-dev dcmtk libopenjp2-7-dev libopenjp2-tools libcharls-dev
  libfmt-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libboost-system-dev libeigen3-dev
  qtbase5-dev libcurl4-openssl-dev zlib1g-dev libzstd-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgdcm-dev
  dicom3tools python3-pydicom python3-numpy python3-gdcm python3-pil python3-nibabel
  libgdcm-tools dcm2niix orthanc orthanc-dicomweb orthanc-gdcm curl strace jq
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Orthanc's Debian package starts a system service; tests start their own instances.
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop orthanc 2>/dev/null || true; fi
  if [ -x /etc/init.d/orthanc ]; then $SUDO /etc/init.d/orthanc stop >/dev/null 2>&1 || true; fi
fi

# Test material from a package that is not installed: octave-dicom's sample files (an RT
# Structure Set, a palette-colour US multi-frame, ...). Its .deb is unpacked into the source
# tree's Tests/Material/octave-dicom (ignored by git); Octave itself is not needed.
MATERIAL="$(cd "$(dirname "$0")/.." && pwd)/Tests/Material"
if [ ! -f "$MATERIAL/octave-dicom/rtstruct.dcm" ]; then
  echo "Unpacking octave-dicom's sample files into $MATERIAL/octave-dicom" >&2
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  download() { (cd "$scratch" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" octave-dicom); }
  download || { $SUDO apt-get update -qq && download; }
  dpkg-deb -x "$scratch"/octave-dicom_*.deb "$scratch/unpacked"
  imdata=$(find "$scratch/unpacked/usr/share/octave/packages" -maxdepth 2 -type d -name imdata | head -n 1)
  [ -n "$imdata" ] && [ -f "$imdata/rtstruct.dcm" ] || { echo "octave-dicom's .deb has no imdata/rtstruct.dcm" >&2; exit 1; }
  mkdir -p "$MATERIAL"
  rm -rf "$MATERIAL/octave-dicom" "$MATERIAL/octave-dicom.$$"
  cp -r "$imdata" "$MATERIAL/octave-dicom.$$"
  mv -T "$MATERIAL/octave-dicom.$$" "$MATERIAL/octave-dicom"
fi
