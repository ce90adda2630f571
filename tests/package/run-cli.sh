#!/usr/bin/env bash
# qor_pub and qor_sub against the broker fixture: what the subscriber prints
# for each way of giving a message, TLS trust, refusals with the broker's
# code, and each exit code.
#   run-cli.sh QOR_PUB QOR_SUB BROKER_DIR [WEBSOCKET_BROKER_JS]
set -euo pipefail
pub=$1
sub=$2
ca="$3/ca.crt"
topic="qortest/cli/$$"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'echo "--- broker log (last 30 lines):"; tail -n 30 "$3/mosquitto.log"' ERR
rw=(-p 1884 -u rw -P plumhouse)

# expect CODE PATTERN COMMAND...: runs it, checks its exit code and that its
# output (both streams) matches the extended regular expression PATTERN.
expect() {
  local want=$1 pattern=$2 got=0
  shift 2
  "$@" >"$work/last" 2>&1 || got=$?
  if [[ $got -ne $want ]] || { [[ -n "$pattern" ]] && ! grep -qE -- "$pattern" "$work/last"; }; then
    echo "exit $got (wanted $want), output not matching '$pattern': $*"; cat "$work/last"; exit 1
  fi
}

"$sub" -t "$topic/#" -q 1 -v -C 8 -W 20 >"$work/out" 2>"$work/err" &
subscriber=$!
# Retained, the probe reaches the subscriber whenever its subscription comes:
# once it is printed, the subscription is in place.
expect 0 "" "$pub" -t "$topic/probe" -m probe -r -q 1
for _ in $(seq 200); do
  grep -q "probe" "$work/out" && break
  sleep 0.05
done
expect 0 "" "$pub" -t "$topic/a" -m "plain" -q 1 --user-property k=v --content-type text/plain
expect 0 "" "$pub" -t "$topic/b" -m "over tls" -q 2 --cafile "$ca"  # --cafile alone turns TLS on
printf 'line 1\n\nline 2\n' | expect 0 "" "$pub" -t "$topic/l" -l -q 1  # the blank line is not sent
printf 'from a file' >"$work/payload"
expect 0 "" "$pub" -t "$topic/f" -f "$work/payload" -q 1
expect 0 "" "$pub" -t "$topic/n" -n -q 1
expect 0 "" "$pub" -L "mqtt://rw:plumhouse@127.0.0.1:1884/$topic/url" -m "by url" -q 1
wait "$subscriber" || { echo "qor_sub ended with $?"; cat "$work/err"; exit 1; }
expected=$(printf '%s\n' "$topic/probe probe" "$topic/a plain" "$topic/b over tls" "$topic/l line 1" \
  "$topic/l line 2" "$topic/f from a file" "$topic/n " "$topic/url by url")
if [[ "$(cat "$work/out")" != "$expected" ]]; then
  echo "qor_sub printed:"; cat "$work/out"; echo "expected:"; echo "$expected"; exit 1
fi

# The retained probe: -F's codes, -N, -R and --retained-only.
expect 0 "^$topic/probe\\|probe\\|1\\|1\\|5\\|70726F6265\\|%	\$" "$sub" -t "$topic/probe" -C 1 -q 1 \
  -F '%t|%p|%q|%r|%l|%X|%%\t'
"$sub" -t "$topic/probe" -C 1 -N >"$work/raw"
[[ "$(od -An -c "$work/raw" | tr -d ' \n')" == "probe" ]] || { echo "-N printed:"; od -c "$work/raw"; exit 1; }
expect 3 "" "$sub" -t "$topic/probe" -C 1 -W 1 -R
expect 0 "^probe$" "$sub" -t "$topic/probe" -C 1 --retained-only
expect 0 "" "$pub" -t "$topic/probe" -n -r -q 1  # the retained probe goes

# TLS: the chain is checked against --cafile, or the system's CAs with
# --tls alone (the fixture's CA is in none); --insecure spares only the name
# (the certificate names localhost and 127.0.0.1, not "127.1").
expect 1 "not accepted: unable to get local issuer" "$pub" -t "$topic/t" -m x --tls
expect 1 "hostname mismatch" "$pub" -t "$topic/t" -m x --cafile "$ca" -h 127.1
expect 0 "" "$pub" -t "$topic/t" -m x -q 1 --insecure --cafile "$ca" -h 127.1
expect 1 "not accepted: unable to get local issuer" "$pub" -t "$topic/t" -m x --insecure --tls -h 127.1

# Refusals show the broker's code and words (1884's ACL denies qortest/denied/#).
expect 1 "refused: 0x87 Not authorized" "$pub" -t "qortest/denied/$$" -m x -q 1 "${rw[@]}"
expect 1 "\"qortest/denied/#\" refused: 0x87 Not authorized" "$sub" -t "$topic/ok" -t "qortest/denied/#" -E "${rw[@]}"
expect 1 "connection refused: 0x8[67]" "$pub" -t "$topic/a" -m x -p 1884 -u rw -P wrong
expect 1 "ESocketError" "$pub" -t "$topic/a" -m x -p 1 -u nobody

# Usage errors: nothing is sent.
expect 2 "wildcard" "$pub" -t "$topic/#" -m x
expect 2 "must be the last level" "$sub" -t "$topic/#/x"
expect 2 "not in range 1 to 65535" "$pub" -t "$topic/a" -m x -p abc
expect 2 "not in range" "$sub" -t "$topic/a" -q 3
expect 2 "a message is needed" "$pub" -t "$topic/a"
expect 2 "a topic filter is needed" "$sub" -q 1
expect 2 "needs TLS" "$pub" -t "$topic/a" -m x --insecure
expect 0 "Exit codes:" "$pub" --help
expect 0 "^qor_sub [0-9]+\.[0-9]+\.[0-9]+ " "$sub" --version
expect 3 "" "$sub" -t "$topic/silent" -C 1 -W 1
# Secrets of a URL stay out of errors; a setting the client refuses is a usage error.
expect 2 "-L mqtt://…@127.0.0.1:1884: no topic" "$pub" -L "mqtt://rw:s3cret@127.0.0.1:1884" -m x
expect 2 "the port is not a number" "$pub" -L "mqtt://rw:s3cret/x@127.0.0.1:1884/t" -m x
if grep -q "s3cret" "$work/last"; then echo "the password was shown:"; cat "$work/last"; exit 1; fi
expect 2 "BrokerHostName" "$pub" -h "ws://127.0.0.1:0/mqtt" -t "$topic/a" -m x

# With -C, a QoS 1 message after the last one counted is not taken, so not
# acknowledged: a kept session (-c) hands each run the next one, none lost.
session=(-c -i "qor-cli-$$" -q 1 -t "$topic/kept")
expect 0 "" "$sub" "${session[@]}" -E
for n in 1 2 3; do expect 0 "" "$pub" -t "$topic/kept" -m "kept $n" -q 1; done
for n in 1 2 3; do expect 0 "^kept $n\$" "$sub" "${session[@]}" -C 1 -W 5; done
# More than the receive queue holds come again before the SUBACK: taken meanwhile.
seq 70 | sed 's/^/kept /' | expect 0 "" "$pub" -t "$topic/kept" -l -q 1
for n in 1 2; do expect 0 "^kept $n\$" "$sub" "${session[@]}" -C 1 -W 5; done
expect 0 "" "$sub" "${session[@]}" -x 0 -C 68 -W 5  # the rest, and the session goes
# Reading a directory fails rather than publish an empty message; no password
# in an error, even without a well-formed scheme.
expect 1 "cannot read" "$pub" -t "$topic/a" -f /
expect 1 "cannot read standard input" "$pub" -t "$topic/a" -s </
expect 2 "not a URL" "$pub" -L "mqtt:/rw:s3cret@127.0.0.1/t" -m x
if grep -q "s3cret" "$work/last"; then echo "the password was shown:"; cat "$work/last"; exit 1; fi

# -W bounds the whole run, also a connect to a listener that never answers.
silent=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -c "import socket, time; s = socket.socket(); s.bind(('127.0.0.1', $silent)); s.listen(); time.sleep(30)" &
listener=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$silent") 2>/dev/null && break; sleep 0.05; done
expect 1 "CONNACK" timeout 8 "$sub" -p "$silent" -t "$topic/a" -C 1 -W 1
kill "$listener"

# -L ws://: a retained message through the WebSocket broker (aedes) and back.
if [[ -n "${4:-}" ]]; then
  port=18090
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  node "$4" "$port" >"$work/ws.log" 2>&1 &
  wsbroker=$!
  trap 'kill "$wsbroker" 2>/dev/null || true; rm -rf "$work"' EXIT
  trap 'echo "--- WebSocket broker log:"; cat "$work/ws.log"' ERR
  for _ in $(seq 200); do grep -q "listening ws" "$work/ws.log" && break; sleep 0.05; done
  expect 0 "" "$pub" -L "ws://127.0.0.1:$port/mqtt" -t "$topic/ws" -m "over a websocket" -r -q 1
  expect 0 "^over a websocket$" "$sub" -h "ws://127.0.0.1:$port" -t "$topic/ws" -C 1 -W 5
  expect 1 "WebSocket upgrade refused by ws://127.0.0.1:$port/other: HTTP/1.1 404" \
    "$pub" -L "ws://127.0.0.1:$port/other" -t "$topic/ws" -m x
  # TLS is verified whatever the scheme's case (the broker's certificate is
  # the fixture's, whose CA no system store holds).
  kill "$wsbroker"
  wait "$wsbroker" 2>/dev/null || true
  node "$4" "$port" "$((port + 1))" "$3/server.crt" "$3/server.key" >"$work/ws.log" 2>&1 &
  wsbroker=$!
  for _ in $(seq 200); do grep -q "listening wss" "$work/ws.log" && break; sleep 0.05; done
  for scheme in wss WSS Wss; do
    expect 1 "unable to get local issuer" "$pub" -h "$scheme://127.0.0.1:$((port + 1))/mqtt" -t "$topic/ws" -m x
  done
  expect 0 "" "$pub" -h "WSS://127.0.0.1:$((port + 1))/mqtt" --cafile "$ca" -t "$topic/ws" -m x -q 1
  # A broker gone for good: qor_pub -l gives up and ends while its input is still open.
  mkfifo "$work/lines"
  "$pub" -L "ws://127.0.0.1:$port/mqtt" -t "$topic/gone" -l -q 1 <"$work/lines" >"$work/gone" 2>&1 &
  publisher=$!
  exec 3>"$work/lines"
  echo "before" >&3
  for _ in $(seq 200); do grep -q "publish .*$topic/gone" "$work/ws.log" && break; sleep 0.05; done
  kill -9 "$wsbroker"
  got=0
  wait "$publisher" || got=$?
  exec 3>&-
  if [[ $got -ne 1 ]] || ! grep -q "gave up" "$work/gone"; then
    echo "qor_pub -l, its broker gone, ended with $got:"; cat "$work/gone"; exit 1
  fi
fi
echo "cli: every way of publishing, TLS trust, refusals and exit codes as documented"
