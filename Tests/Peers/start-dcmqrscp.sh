#!/usr/bin/env bash
# Starts DCMTK's dcmqrscp, a strict query/retrieve archive, for the tests; traffic goes to
# 127.0.0.1 only. Unlike Orthanc it checks the roles and presentation contexts it is offered.
#
# Usage: start-dcmqrscp.sh PORT DIR [--foreground]
#
#   Writes DIR/dcmqrscp.cfg (its AE title, the storage area DIR/storage and the AE titles it
#   knows as C-MOVE destinations), starts dcmqrscp in the background (forking mode: its
#   --single-process mode crashes in this build), waits until it answers a C-ECHO, then prints
#   its PID (also in DIR/dcmqrscp.pid). Log: DIR/dcmqrscp.log.
#   Stop it with: kill "$(cat DIR/dcmqrscp.pid)".
#   --foreground: run dcmqrscp in the foreground instead.
#   Seed it with storescu: storescu -aec DCMQRSCP 127.0.0.1 PORT FILES...
#
# Environment (optional):
#   QR_AET            the archive's AE title                                    (DCMQRSCP)
#   CLIENT_AET        the known client, a C-MOVE destination                    (TESTSCU)
#   CLIENT_HOST       that client's host                                        (127.0.0.1)
#   CLIENT_PORT       that client's storage port                                (PORT+1)
#   EXTRA_HOSTS       more destinations, "AE host port" separated by ';',
#                     e.g. "OTHERAE 127.0.0.1 11113; THIRD 127.0.0.1 11114"
#   QR_PEERS          who may open associations: ANY, or the symbolic name of a host-table
#                     entry ("client", "extra1", ...)                           (ANY)
#   QR_ARGS           more dcmqrscp options, e.g. "-v", "--disable-get", "-ZA"
#   QR_START_TIMEOUT  seconds to wait until it answers                          (15)
#   TCP_NODELAY       exported (1); see start-orthanc.sh
#
# Debian package (scripts/install-deps.sh): dcmtk. dcmqrscp listens on all interfaces and
# forks one child per association.
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,/^set /{/^#/p}' "$0" >&2
  exit 2
fi
PORT=$1
DIR=$2
FOREGROUND=0
[ "${3:-}" = "--foreground" ] && FOREGROUND=1

AET=${QR_AET:-DCMQRSCP}
CLIENT_AET=${CLIENT_AET:-TESTSCU}
CLIENT_HOST=${CLIENT_HOST:-127.0.0.1}
CLIENT_PORT=${CLIENT_PORT:-$((PORT + 1))}
PEERS=${QR_PEERS:-ANY}
TIMEOUT=${QR_START_TIMEOUT:-15}
export TCP_NODELAY=${TCP_NODELAY:-1}

for t in dcmqrscp echoscu; do
  command -v "$t" >/dev/null || { echo "$t not found (run scripts/install-deps.sh)" >&2; exit 1; }
done
valid_ae() { [[ "$1" =~ ^[A-Za-z0-9_.-]{1,16}$ ]]; }
valid_port() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]; }
valid_port "$PORT" || { echo "bad port $PORT" >&2; exit 2; }

mkdir -p "$DIR/storage"
DIR=$(cd "$DIR" && pwd)
CONF="$DIR/dcmqrscp.cfg"

HOSTS="client = ($CLIENT_AET, $CLIENT_HOST, $CLIENT_PORT)"
n=0
IFS=';' read -r -a extras <<< "${EXTRA_HOSTS:-}"
for entry in "${extras[@]}"; do
  read -r ae host port rest <<< "$entry" || true
  [ -z "${ae:-}" ] && continue
  if ! valid_ae "$ae" || [ -z "${host:-}" ] || ! valid_port "${port:-}" || [ -n "${rest:-}" ]; then
    echo "bad EXTRA_HOSTS entry: $entry" >&2
    exit 2
  fi
  n=$((n + 1))
  HOSTS="$HOSTS
extra$n = ($ae, $host, $port)"
done
for ae in "$AET" "$CLIENT_AET"; do
  valid_ae "$ae" || { echo "bad AE title $ae" >&2; exit 2; }
done

# Quota: at most 1000 studies of at most 1 GB each; the oldest study goes first beyond that.
cat > "$CONF" <<CFG
NetworkTCPPort  = $PORT
MaxPDUSize      = 16384
MaxAssociations = 16

HostTable BEGIN
$HOSTS
HostTable END

VendorTable BEGIN
VendorTable END

AETable BEGIN
$AET  $DIR/storage  RW  (1000, 1024mb)  $PEERS
AETable END
CFG

# shellcheck source=peer-ports.sh
. "$(dirname "$0")/peer-ports.sh"
if port_busy "$PORT"; then echo "port $PORT is already in use" >&2; exit 1; fi

# shellcheck disable=SC2206
EXTRA=(${QR_ARGS:-})
if [ "$FOREGROUND" = "1" ]; then
  exec dcmqrscp "${EXTRA[@]}" -c "$CONF" "$PORT"
fi

dcmqrscp "${EXTRA[@]}" -c "$CONF" "$PORT" > "$DIR/dcmqrscp.log" 2>&1 &
PID=$!
echo "$PID" > "$DIR/dcmqrscp.pid"

ready() { listens_on "$PID" "$PORT" && echoscu -q -to 2 -aet "$CLIENT_AET" -aec "$AET" 127.0.0.1 "$PORT" 2>/dev/null; }
wait_until_ready dcmqrscp "$PID" "$DIR/dcmqrscp.log" "$TIMEOUT" ready
echo "$PID"
