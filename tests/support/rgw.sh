#!/usr/bin/env bash
# A Ceph RADOS Gateway on loopback for the storage tests and benchmarks: a
# single-node cluster (one monitor, one OSD on a sparse bluestore file, no
# cephx) in a folder of its own, radosgw with beast on HTTP and HTTPS (a test
# CA made here), one user with a known key pair and one bucket.
#
#   rgw.sh start DIR   brings it up in DIR (made, or emptied of an earlier
#                      cluster first) and writes DIR/rgw.env; exit 0 when it
#                      answers, else the daemons' last log lines and exit 1
#   rgw.sh stop DIR    stops the daemons whose PIDs DIR holds, then removes DIR
#
# DIR/rgw.env holds shell assignments: RGW_HTTP (127.0.0.1:PORT), RGW_HTTPS
# (s3.localhost:PORT), RGW_DNS_NAME (s3.localhost: BUCKET.s3.localhost is the
# bucket, virtual-hosted), RGW_CA (the CA's certificate), RGW_ACCESS_KEY,
# RGW_SECRET, RGW_BUCKET, RGW_START_SECONDS. Every wait is bounded.
# RGW_BLOCK_SIZE (bytes, default 8 GiB) sizes the OSD's sparse file.
set -euo pipefail

readonly access_key=QVTESTACCESSKEY00001
readonly secret=qvTestSecretKey0000000000000000000000001
readonly bucket=quorvandel
readonly dns_name=s3.localhost

die() {
  echo "rgw.sh: $*" >&2
  exit 1
}

# The last lines of each daemon's log, for a failure's report.
show_logs() {
  local log
  for log in "$dir"/log/*.log "$dir"/log/*.out; do
    [ -s "$log" ] || continue
    echo "---- $log (last 30 lines)" >&2
    tail -n 30 "$log" >&2
  done
}

fail() {
  echo "rgw.sh: $*" >&2
  show_logs
  stop_daemons
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits until COMMAND succeeds, for at most SECONDS.
wait_until() { # SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "$what did not happen within $seconds s"
    sleep 0.2
  done
}

stop_daemons() {
  local pidfile pid pids=()
  for pidfile in "$dir"/run/radosgw.pid "$dir"/run/osd.pid "$dir"/run/mon.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    [[ $pid =~ ^[0-9]+$ ]] || continue
    # Only a daemon of this cluster: a PID left from an earlier boot may be another program's now.
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$dir/ceph.conf" || continue
    kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  # The folder goes with them: a daemon slow to shut down is not waited for long.
  for pid in "${pids[@]}"; do
    for _ in $(seq 15); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
}

ceph_cmd() { timeout 30 ceph -c "$dir/ceph.conf" "$@"; }

make_ca() {
  local tls=$dir/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Quorvandel test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$dns_name" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s,DNS:*.%s,DNS:localhost,IP:127.0.0.1\n' "$dns_name" "$dns_name" >"$tls/ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 30 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null
}

start() {
  command -v ceph-mon >/dev/null && command -v ceph-osd >/dev/null && command -v radosgw >/dev/null \
    || die "ceph-mon, ceph-osd and radosgw are missing: run scripts/setup.sh"
  stop_daemons # of an earlier run in the same folder
  rm -rf "$dir"
  mkdir -p "$dir"/{mon,osd,run,log,rgw}
  local began=$SECONDS
  local fsid mon_port http_port https_port
  fsid=$(cat /proc/sys/kernel/random/uuid)
  mon_port=$(free_port)
  http_port=$(free_port)
  https_port=$(free_port)
  make_ca

  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
cluster addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
ms mon client mode = crc
ms mon cluster mode = crc
ms mon service mode = crc
ms client mode = crc
ms cluster mode = crc
ms service mode = crc
ms bind ipv6 = false
ms bind msgr1 = false
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
log to stderr = false
err to stderr = false
mon cluster log file = $dir/log/cluster.log
keyring = $dir/keyring
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon allow pool delete = true
osd crush chooseleaf type = 0
mon max pg per osd = 1000
mon warn on pool no redundancy = false
# A cluster of one on loopback: map changes need not wait to be batched.
paxos propose interval = 0.05
paxos min wait = 0.01
mon lease = 1
osd pool default pg autoscale mode = off

[mon]
mon data = $dir/mon
pid file = $dir/run/mon.pid
mon initial members = a

[osd]
osd data = $dir/osd
pid file = $dir/run/osd.pid
osd objectstore = bluestore
bluestore block create = true
bluestore block size = ${RGW_BLOCK_SIZE:-8589934592}
bluestore fsck on mkfs = false
bluestore fsck on mount = false
osd memory target = 939524096
bluestore cache autotune = false
bluestore cache size = 134217728
osd op num shards = 1
osd op num threads per shard = 2

[client.rgw]
pid file = $dir/run/radosgw.pid
rgw data = $dir/rgw
rgw frontends = beast endpoint=127.0.0.1:$http_port ssl_endpoint=127.0.0.1:$https_port ssl_certificate=$dir/tls/server.pem ssl_private_key=$dir/tls/server.key
rgw dns name = $dns_name
rgw enable usage log = false
rgw thread pool size = 64
# Its STS (AssumeRole), for the tests of short-lived keys from a credential process.
rgw s3 auth use sts = true
rgw sts key = qvTestStsKey0001
EOF
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null \
    || fail "could not make a keyring"
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >/dev/null \
    || fail "could not make the monitor map"
  ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" >"$dir/log/mon-mkfs.out" 2>&1 \
    || fail "ceph-mon --mkfs failed"
  ceph-mon -c "$dir/ceph.conf" -i a >"$dir/log/mon.out" 2>&1 || fail "ceph-mon did not start"
  wait_until 30 "the monitor answering" ceph_cmd mon stat

  local osd_uuid osd_id
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(ceph_cmd osd new "$osd_uuid") || fail "ceph osd new failed"
  ceph-osd -c "$dir/ceph.conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >"$dir/log/osd-mkfs.out" 2>&1 \
    || fail "ceph-osd --mkfs failed"
  ceph-osd -c "$dir/ceph.conf" -i "$osd_id" >"$dir/log/osd.out" 2>&1 || fail "ceph-osd did not start"
  wait_until 60 "the OSD coming up" bash -c "ceph -c '$dir/ceph.conf' osd dump 2>/dev/null | grep -q '^osd.$osd_id up'"

  radosgw -c "$dir/ceph.conf" -n client.rgw >"$dir/log/radosgw.out" 2>&1 || fail "radosgw did not start"
  wait_until 60 "radosgw answering on port $http_port" curl -sf -o /dev/null "http://127.0.0.1:$http_port/"
  timeout 30 radosgw-admin -c "$dir/ceph.conf" -n client.rgw user create --uid=quorvandel-tests \
    --display-name="Quorvandel tests" --access-key="$access_key" --secret="$secret" \
    >"$dir/log/user.out" 2>&1 || fail "radosgw-admin user create failed"
  wait_until 30 "the bucket $bucket being made" /usr/bin/python3 "$here/s3tool.py" \
    "http://127.0.0.1:$http_port" "$access_key" "$secret" make-bucket "$bucket"

  cat >"$dir/rgw.env" <<EOF
RGW_HTTP=127.0.0.1:$http_port
RGW_HTTPS=$dns_name:$https_port
RGW_DNS_NAME=$dns_name
RGW_CA=$dir/tls/ca.pem
RGW_ACCESS_KEY=$access_key
RGW_SECRET=$secret
RGW_BUCKET=$bucket
RGW_START_SECONDS=$((SECONDS - began))
EOF
  echo "rgw.sh: RADOS Gateway on http://127.0.0.1:$http_port and https://$dns_name:$https_port in $((SECONDS - began)) s"
}

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || die "usage: rgw.sh start|stop DIR"
dir=$(realpath -m "$2")
case $1 in
  start)
    # A port taken between its choice and its use fails the first try: one more, with other ports.
    (start) || {
      echo "rgw.sh: trying once more with other ports" >&2
      start
    }
    ;;
  stop)
    stop_daemons
    rm -rf "$dir"
    ;;
  *) die "usage: rgw.sh start|stop DIR" ;;
esac
