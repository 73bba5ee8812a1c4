# Sourced by inner.sh, with its functions and variables, once the package
# whose Core is the TUN Core double is installed: what the service's
# sandboxing leaves a Core in TUN mode. The Core is started through
# POST /start with the drop-in in force and reports each thing it does.
# Entered and left with that package installed, the service active and no Core.

TUN_ADDRESS=/tmp/ZorvSocket_4343.sock
TUN_SESSION=abcdefabcdefabcdefabcdefabcdef01
TUN=zorvtun0
CAP_NET_ADMIN=12
CAP_SYS_ADMIN=21

cap_bit() {  # HEX BIT: is the bit set?
  [ $(( (0x$1 >> $2) & 1 )) = 1 ]
}
capeff_of() { sed -n 's/^CapEff:[[:space:]]*//p' "/proc/$1/status"; }
# The Core's lines in GET /logs, from the start of the run with this pid on.
tun_lines() {
  request GET /logs | sed -n "/^tun_core starting (pid $1)\$/,\$p" | grep '^tun_core '
}
tun_logged() { tun_lines "$1" | grep -qxF "$2"; }
link_up() { ip -o link show $TUN | grep -q '[<,]UP[,>]'; }
no_link() { ! ip link show $TUN >/dev/null 2>&1; }

check "the service runs the package's drop-in" \
  same "$(systemctl show -p DropInPaths --value zorv-helper)" /usr/lib/systemd/system/zorv-helper.service.d/sandbox.conf
check "installed Core is the TUN Core" grep -q 'tun_core' $CORE

as_owner $CLIENT listen $TUN_ADDRESS >/tmp/tun-listener.out 2>&1 &
tun_listener=$!
check "owner's socket for the TUN Core listening" eventually grep -qx listening /tmp/tun-listener.out

reply=$(request POST /start "{\"address\":\"$TUN_ADDRESS\",\"sessionId\":\"$TUN_SESSION\"}")
tun_pid=$(printf '%s' "$reply" | json_field pid)
check "the TUN Core starts" \
  same "$reply" "$(printf '200\n{"sessionId":"%s","pid":%s}' $TUN_SESSION "${tun_pid:-?}")"
tun_pid=${tun_pid:-0}
check "the TUN Core is ready" eventually tun_logged $tun_pid "tun_core ready"

capeff=$(capeff_of $tun_pid)
check "CAP_NET_ADMIN is in the Core's CapEff" cap_bit "${capeff:-0}" $CAP_NET_ADMIN
check "CAP_SYS_ADMIN is not: the drop-in's bounding set holds" eval '! cap_bit "${capeff:-0}" $CAP_SYS_ADMIN'
check "the TUN Core logs each result, all ok" same "$(tun_lines $tun_pid)" "$(cat <<EOF
tun_core starting (pid $tun_pid)
tun_core ids: uid $OWNER_UID 0 0 gid $OWNER_GID 0 0
tun_core CapEff: $capeff
tun_core open /dev/net/tun: ok
tun_core create $TUN: ok
tun_core open netlink: ok
tun_core link up $TUN: ok
tun_core address 10.213.7.1/24: ok
tun_core route 10.213.8.0/24: ok
tun_core socket AF_INET6: ok
tun_core write /etc/zorv-tun-core.probe: ok
tun_core remove /etc/zorv-tun-core.probe: ok
tun_core connect $TUN_ADDRESS: ok
tun_core ready
EOF
)"
check "the TUN Core reached the owner's socket" eventually grep -qx "tun_core ready" /tmp/tun-listener.out
check "the interface exists and is up while the Core runs" link_up
check "the interface has the Core's address" eval 'ip -o -4 addr show dev $TUN | grep -q " inet 10.213.7.1/24 "'
check "the Core's route is in the main table" \
  same "$(ip route show 10.213.8.0/24 | sed 's/ *$//')" "10.213.8.0/24 dev $TUN proto static scope link"
check "the file the Core wrote under /etc is gone" test ! -e /etc/zorv-tun-core.probe
check "the Core's lines are in the journal as they are" eventually \
  same "$(journalctl --no-pager -q -o cat -u zorv-helper ZORV_SOURCE=core ZORV_CORE_PID=$tun_pid | grep -c '^tun_core ')" 14

check "stop answers that it stopped" \
  same "$(request POST /stop "{\"sessionId\":\"$TUN_SESSION\"}")" "$(printf '200\n{"sessionId":"%s","stopped":true}' $TUN_SESSION)"
check "the stopped TUN Core is gone" eventually gone $tun_pid
check "the interface is gone after POST /stop" no_link
check "the Core's route went with it" same "$(ip route show 10.213.8.0/24)" ""
check "the TUN Core removed what it made" same "$(tun_lines $tun_pid | sed -n '/stopping on SIGTERM/,$p')" "$(cat <<EOF
tun_core stopping on SIGTERM
tun_core remove route 10.213.8.0/24: ok
tun_core remove $TUN: ok
EOF
)"

# ---------------------------------------------------------------- the score
exposure() {
  systemd-analyze security --no-pager zorv-helper.service 2>&1 |
    sed -n 's/.*Overall exposure level for zorv-helper.service: \([0-9.]*\).*/\1/p'
}
score=$(exposure)
echo "       systemd-analyze security with the drop-in: ${score:-?}"
check "systemd-analyze security scores the service at most 6.0" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s + 0 <= 6.0) }'

# An administrator masks the drop-in the usual way; the service is not restarted.
mask=/etc/systemd/system/zorv-helper.service.d/sandbox.conf
mkdir -p ${mask%/*} && ln -s /dev/null $mask && systemctl daemon-reload
check "a mask in /etc takes the drop-in away" same "$(systemctl show -p Type --value zorv-helper)" simple
echo "       systemd-analyze security without it: $(exposure)"
rm -f $mask && rmdir ${mask%/*} && systemctl daemon-reload
check "without the mask the drop-in is back" same "$(systemctl show -p Type --value zorv-helper)" notify

kill $tun_listener 2>/dev/null
wait $tun_listener 2>/dev/null
check "no Core left by the TUN checks" same "$(running_from $CORE)" ""
