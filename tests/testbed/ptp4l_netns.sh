# shellcheck shell=bash
# Sourced by the tests against real ptp4l: network namespaces of their own,
# ptp4l instances in them, and the waits and the clean-up every such test
# needs. Nothing here touches a namespace, a process or a file that the test
# did not make: every name carries a random suffix, every process started
# here is ended by its id, and the namespaces and the temporary directory are
# removed on every path out (the EXIT trap).
#
# Before sourcing, the test sets mgmt (the ptp4l-mgmt helper). After
# netns_begin PREFIX:
#   suffix   six random hex digits, part of every name made here
#   tmp      a temporary directory (ptp4l's sockets, configurations, logs)
#   pids     the processes to end on the way out
#
# Exit 77 (skipped) without root, without ptp4l or ip, or where namespaces
# cannot be made. Every wait is bounded.

skip() { echo "SKIPPED: $*"; exit 77; }

namespaces=()
pids=()
tmp=
declare -A ptp4l_pid

# Every process is sent its signal before the first is waited for, so that
# many of them end together.
netns_cleanup() {
    local pid ns
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    pids=()
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    namespaces=()
    [ -n "$tmp" ] && rm -rf "$tmp"
}

# netns_require: the checks that skip (no root, no ptp4l, no ip).
netns_require() {
    [ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
    command -v ptp4l >/dev/null || skip "ptp4l is not installed (Debian package linuxptp)"
    command -v ip >/dev/null || skip "ip is not installed (Debian package iproute2)"
}

# netns_setup PREFIX: the suffix, the temporary directory and the traps,
# without the checks (for a script that does other work before them).
netns_setup() {
    # shellcheck disable=SC2034 # for the test that sources this
    suffix=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap netns_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# netns_begin PREFIX: the checks that skip, then netns_setup PREFIX.
netns_begin() {
    netns_require
    netns_setup "$1"
}

# Forget a process once it has been ended and waited for.
forget() {
    local keep=() pid
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    pids=("${keep[@]}")
}

# end_pid PID: ends a process started here by its id, waits for it and
# forgets it.
end_pid() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    forget "$1"
}

# The last lines of every ptp4l log, for a failure message.
show_logs() {
    local f
    for f in "$tmp"/*.log; do
        [ -f "$f" ] && { echo "--- ${f##*/} (last lines)"; tail -n 15 "$f"; }
    done
}

fail() {
    echo "FAIL: $*"
    show_logs
    exit 1
}

# netns_add NAME: a namespace with its loopback up; the first one that cannot
# be made skips the test (no namespaces here), a later one fails it.
netns_add() {
    if ! ip netns add "$1" 2>/dev/null; then
        [ ${#namespaces[@]} = 0 ] && skip "cannot make network namespaces here"
        fail "cannot make the namespace $1"
    fi
    namespaces+=("$1")
    ip -n "$1" link set lo up || fail "cannot bring up lo in $1"
}

# netns_veth NS_A IF_A NS_B IF_B: a veth pair, one end in each namespace, up.
netns_veth() {
    ip link add "$2" type veth peer name "$4" || fail "cannot make the veth pair $2-$4"
    ip link set "$2" netns "$1" && ip link set "$4" netns "$3" || fail "cannot move the veth ends $2, $4"
    ip -n "$1" link set "$2" up && ip -n "$3" link set "$4" up || fail "cannot bring up $2 or $4"
}

# netns_bridge NS: a namespace holding the bridge br0 (no STP: it forwards at
# once), which netns_bridge_port joins other namespaces to.
netns_bridge() {
    netns_add "$1"
    ip -n "$1" link add br0 type bridge stp_state 0 forward_delay 0 || fail "cannot make a bridge in $1"
    ip -n "$1" link set br0 up || fail "cannot bring up the bridge in $1"
}

# netns_bridge_port BRIDGE_NS NS IF: IF in NS, its peer a port of the bridge.
netns_bridge_port() {
    netns_veth "$2" "$3" "$1" "b$3"
    ip -n "$1" link set "b$3" master br0 || fail "cannot add b$3 to the bridge"
}

# ptp4l_pair_configs DIR LOG_SYNC: DIR/gm.cfg and DIR/sl.cfg, a grandmaster
# and a slave with their management sockets DIR/gm.sock and DIR/sl.sock,
# 2^LOG_SYNC s between Syncs, an Announce every 250 ms (lost after three).
# The grandmaster wins the election on priority1; the slave is not
# slave-only, so that it takes the grandmaster role itself (gmPresent false)
# once the grandmaster is gone. free_running 1: neither steers a clock.
ptp4l_pair_configs() {
    local dir=$1 common
    common="free_running 1
logSyncInterval $2
logAnnounceInterval -2
announceReceiptTimeout 3"
    printf '[global]\n%s\npriority1 100\nuds_address %s\n' "$common" "$dir/gm.sock" > "$dir/gm.cfg"
    printf '[global]\n%s\npriority1 200\nuds_address %s\n' "$common" "$dir/sl.sock" > "$dir/sl.cfg"
}

# ptp4l_start NAME NS IF CONFIG [ARGS...]: ptp4l in NS on IF with software
# time stamping over layer 2, its output appended to $tmp/NAME.log; its id in
# ptp4l_pid[NAME]. NAME may name a subdirectory of $tmp (h1/gm).
ptp4l_start() {
    local name=$1 ns=$2 iface=$3 config=$4
    shift 4
    ip netns exec "$ns" ptp4l -f "$config" -i "$iface" -S -2 -m "$@" >> "$tmp/$name.log" 2>&1 &
    ptp4l_pid[$name]=$!
    pids+=("$!")
}

# ptp4l_pair TAG LOG_SYNC: a grandmaster and a slave in namespaces of their
# own, ns_gm (TAGgm-SUFFIX) and ns_sl (TAGsl-SUFFIX), joined by the veth
# pair if_gm (TAGgSUFFIX) - if_sl (TAGsSUFFIX); the configurations of
# ptp4l_pair_configs in $tmp; both started (ptp4l_pid[gm], ptp4l_pid[sl]).
ptp4l_pair() {
    ns_gm=$1gm-$suffix ns_sl=$1sl-$suffix
    if_gm=$1g$suffix if_sl=$1s$suffix
    netns_add "$ns_gm"
    netns_add "$ns_sl"
    netns_veth "$ns_gm" "$if_gm" "$ns_sl" "$if_sl"
    ptp4l_pair_configs "$tmp" "$2"
    ptp4l_start gm "$ns_gm" "$if_gm" "$tmp/gm.cfg"
    ptp4l_start sl "$ns_sl" "$if_sl" "$tmp/sl.cfg"
}

# ptp4l_stop NAME: ends that ptp4l by its id and waits for it.
ptp4l_stop() { end_pid "${ptp4l_pid[$1]}"; }

# poll_until SECONDS DESCRIPTION COMMAND...: retries COMMAND every 0.2 s for
# SECONDS of wall time (each try may take a request's timeout); returns 1,
# after a message on stderr, when it has not succeeded in time.
poll_until() {
    local seconds=$1 what=$2 end
    shift 2
    end=$((SECONDS + seconds))
    while [ "$SECONDS" -lt "$end" ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    echo "timed out after ${seconds} s waiting for $what" >&2
    return 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: poll_until, failing the test when
# it runs out of time.
wait_for() {
    poll_until "$@" 2>/dev/null || fail "timed out after ${1} s waiting for $2"
}
# shellcheck disable=SC2154 # mgmt: set by the test that sources this
m() { "$mgmt" --uds "$1" --timeout-ms 500 "${@:2}"; }
output_has() { local text=$1; shift; "$@" 2>/dev/null | grep -q -- "$text"; }
