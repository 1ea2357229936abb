#!/usr/bin/env bash
# Starts a throw-away Orthanc (DIMSE and DICOMweb) for the tests; traffic goes to 127.0.0.1 only.
#
# Usage: start-orthanc.sh DICOM_PORT HTTP_PORT STORAGE_DIR [--foreground]
#
#   Writes STORAGE_DIR/orthanc.json, starts Orthanc in the background, waits until its HTTP
#   and DICOM ports answer, then prints its PID (also in STORAGE_DIR/orthanc.pid).
#   Log: STORAGE_DIR/orthanc.log. Stop it with: kill "$(cat STORAGE_DIR/orthanc.pid)".
#   --foreground: run Orthanc in the foreground instead, logging to stderr.
#
# Environment (optional):
#   ORTHANC_AET            the server's AE title                              (ORTHANC)
#   CLIENT_AET             the registered client, the C-MOVE destination      (TESTSCU)
#   CLIENT_HOST            that client's host                                 (127.0.0.1)
#   CLIENT_PORT            that client's storage port                         (DICOM_PORT+1)
#   EXTRA_MODALITIES       more JSON members of "DicomModalities",
#                          e.g. '"other": ["OTHERAE", "127.0.0.1", 11113]'
#   ORTHANC_USER, ORTHANC_PASSWORD   HTTP basic authentication with this one user
#   ORTHANC_WORKLIST_DIR   serve modality worklists from this folder of *.wl files
#   ORTHANC_GDCM=1         load the GDCM plug-in too, so Orthanc can transcode JPEG 2000 and
#                          JPEG-LS for requesters that want uncompressed data
#   ORTHANC_CHECK_CALLED_AET  true|false                                      (false)
#   ORTHANC_VERBOSE=1      pass --verbose
#   ORTHANC_START_TIMEOUT  seconds to wait until it answers                   (30)
#   ORTHANC_BIN            (/usr/sbin/Orthanc)
#   ORTHANC_PLUGIN_DIR     (/usr/share/orthanc/plugins)
#   TCP_NODELAY            exported to Orthanc (1): without it every small DIMSE exchange
#                          waits for a delayed ACK (~90 ms each)
#
# Debian packages (scripts/install-deps.sh): orthanc orthanc-dicomweb orthanc-gdcm curl.
# Orthanc 1.10 cannot bind one address: it listens on all interfaces, and refuses HTTP from
# other hosts ("RemoteAccessAllowed": false). Its own HTTPS crashes in Debian 12's build: put
# socat in front of the HTTP port for an HTTPS endpoint.
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,/^set /{/^#/p}' "$0" >&2
  exit 2
fi
DICOM_PORT=$1
HTTP_PORT=$2
STORAGE_DIR=$3
FOREGROUND=0
[ "${4:-}" = "--foreground" ] && FOREGROUND=1

ORTHANC_BIN=${ORTHANC_BIN:-/usr/sbin/Orthanc}
PLUGIN_DIR=${ORTHANC_PLUGIN_DIR:-/usr/share/orthanc/plugins}
AET=${ORTHANC_AET:-ORTHANC}
CLIENT_AET=${CLIENT_AET:-TESTSCU}
CLIENT_HOST=${CLIENT_HOST:-127.0.0.1}
CLIENT_PORT=${CLIENT_PORT:-$((DICOM_PORT + 1))}
CHECK_CALLED=${ORTHANC_CHECK_CALLED_AET:-false}
TIMEOUT=${ORTHANC_START_TIMEOUT:-30}
export TCP_NODELAY=${TCP_NODELAY:-1}

[ -x "$ORTHANC_BIN" ] || { echo "Orthanc not found at $ORTHANC_BIN (run scripts/install-deps.sh)" >&2; exit 1; }
[ -f "$PLUGIN_DIR/libOrthancDicomWeb.so" ] || { echo "Orthanc's DICOMweb plug-in missing in $PLUGIN_DIR (run scripts/install-deps.sh)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl not found (run scripts/install-deps.sh)" >&2; exit 1; }

# shellcheck source=peer-ports.sh
. "$(dirname "$0")/peer-ports.sh"
for p in "$DICOM_PORT" "$HTTP_PORT"; do
  if port_busy "$p"; then echo "port $p is already in use" >&2; exit 1; fi
done

mkdir -p "$STORAGE_DIR/db"
STORAGE_DIR=$(cd "$STORAGE_DIR" && pwd)
CONF="$STORAGE_DIR/orthanc.json"

PLUGINS="\"$PLUGIN_DIR/libOrthancDicomWeb.so\""
WORKLIST_JSON=""
if [ -n "${ORTHANC_WORKLIST_DIR:-}" ]; then
  PLUGINS="$PLUGINS, \"$PLUGIN_DIR/libModalityWorklists.so\""
  WORKLIST_JSON="\"Worklists\": { \"Enable\": true, \"Database\": \"$ORTHANC_WORKLIST_DIR\" },"
fi
if [ "${ORTHANC_GDCM:-0}" = "1" ]; then
  [ -f "$PLUGIN_DIR/libOrthancGdcm.so" ] || { echo "Orthanc's GDCM plug-in missing (run scripts/install-deps.sh)" >&2; exit 1; }
  PLUGINS="$PLUGINS, \"$PLUGIN_DIR/libOrthancGdcm.so\""
fi

AUTH_JSON="\"AuthenticationEnabled\": false,"
CURL_AUTH=()
if [ -n "${ORTHANC_USER:-}" ]; then
  AUTH_JSON="\"AuthenticationEnabled\": true, \"RegisteredUsers\": { \"${ORTHANC_USER}\": \"${ORTHANC_PASSWORD:-}\" },"
  CURL_AUTH=(-u "${ORTHANC_USER}:${ORTHANC_PASSWORD:-}")
fi

EXTRA=""
[ -n "${EXTRA_MODALITIES:-}" ] && EXTRA=", ${EXTRA_MODALITIES}"

cat > "$CONF" <<JSON
{
  "Name": "TestPACS",
  "StorageDirectory": "$STORAGE_DIR/db",
  "IndexDirectory": "$STORAGE_DIR/db",
  "StorageCompression": false,
  "Plugins": [ $PLUGINS ],
  $WORKLIST_JSON
  "HttpServerEnabled": true,
  "HttpPort": $HTTP_PORT,
  "HttpCompressionEnabled": false,
  "RemoteAccessAllowed": false,
  $AUTH_JSON
  "SslEnabled": false,
  "WebDavEnabled": false,
  "DicomServerEnabled": true,
  "DicomAet": "$AET",
  "DicomPort": $DICOM_PORT,
  "DicomCheckCalledAet": $CHECK_CALLED,
  "DicomCheckModalityHost": false,
  "DicomAlwaysAllowEcho": true,
  "DicomAlwaysAllowStore": true,
  "DicomAlwaysAllowFind": true,
  "DicomAlwaysAllowFindWorklist": true,
  "DicomAlwaysAllowGet": true,
  "DicomAlwaysAllowMove": true,
  "UnknownSopClassAccepted": true,
  "AcceptedTransferSyntaxes": [ "1.2.840.10008.1.*" ],
  "DicomScpTimeout": 30,
  "DicomScuTimeout": 10,
  "DicomAssociationCloseDelay": 0,
  "DicomModalities": {
    "client": { "AET": "$CLIENT_AET", "Host": "$CLIENT_HOST", "Port": $CLIENT_PORT }$EXTRA
  },
  "OverwriteInstances": true,
  "SaveJobs": false,
  "StableAge": 2,
  "ConcurrentJobs": 2,
  "DicomWeb": {
    "Enable": true,
    "Root": "/dicom-web/",
    "EnableWado": true,
    "WadoRoot": "/wado",
    "Ssl": false
  }
}
JSON

ARGS=()
[ "${ORTHANC_VERBOSE:-0}" = "1" ] && ARGS+=("--verbose")

if [ "$FOREGROUND" = "1" ]; then
  exec "$ORTHANC_BIN" "${ARGS[@]}" "$CONF"
fi

"$ORTHANC_BIN" "${ARGS[@]}" "$CONF" > "$STORAGE_DIR/orthanc.log" 2>&1 &
PID=$!
echo "$PID" > "$STORAGE_DIR/orthanc.pid"

ready() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "${CURL_AUTH[@]}" "http://127.0.0.1:$HTTP_PORT/system" || true)
  READY_DETAIL="last HTTP status $code"
  [ "$code" = "200" ] && listens_on "$PID" "$HTTP_PORT" && listens_on "$PID" "$DICOM_PORT"
}
wait_until_ready Orthanc "$PID" "$STORAGE_DIR/orthanc.log" "$TIMEOUT" ready
echo "$PID"
