# Port checks and the readiness wait shared by the peer start scripts (sourced, not run).

# True when process $1 itself listens on TCP port $2: another test's peer that took the same
# port meanwhile must not pass for this one.
listens_on() {
  local hex inode
  hex=$(printf ':%04X' "$2")
  for inode in $(awk -v p="$hex" '$2 ~ p"$" && $4 == "0A" { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    if ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then return 0; fi
  done
  return 1
}

# True when something accepts connections on 127.0.0.1:$1.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until the command "$@" succeeds for peer $1 (process $2, log file $3, at most $4
# seconds). Ends the script with status 1, and stops the peer on a time-out, when the process
# ends first or the time runs out; READY_DETAIL, when set by the command, is added to that message.
wait_until_ready() {
  local name=$1 pid=$2 log=$3 timeout=$4
  shift 4
  local deadline=$(( $(date +%s) + timeout ))
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name ended while starting; see $log" >&2
      tail -20 "$log" >&2 || true
      exit 1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$name not ready after ${timeout}s${READY_DETAIL:+ ($READY_DETAIL)}; stopping PID $pid" >&2
      kill "$pid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
}
