# Port checks shared by the peer start scripts (sourced, not run).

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
