#!/usr/bin/env bash
# Load run of a built exporter against a generated fleet: start-up time, throughput, latency and
# memory. Builds nothing.
#
# Usage:
#   scripts/load.sh [-n NODES] [-t THREADS] [-c CONNECTIONS] [-d DURATION] [-g plain|gzip|both]
#                   [-s SETTLE_SECONDS] [-T TIMEOUT] [-F FIXED_SERVER] [BINARY]
#
#   BINARY       the exporter to run (default build/release/src/dravo_exporter)
#   -n NODES     nodes the fake knife prints (default 10000; 100000 gives about 57 MB of JSON)
#   -t, -c, -d   wrk's threads, connections and duration (default 2, 8, 60s)
#   -g           which loads to run, one after the other: plain, gzip or both (default both)
#   -s           seconds to wait after the last load before reading VmRSS again (default 30)
#   -T           wrk's time-out per request (default 2s, wrk's own)
#   -F           at the end, the same plain load against FIXED_SERVER (build/release/bench/http/
#                fixed_body_server), which serves a fixed body of the plain scrape's size through the
#                same HTTP layer: the ceiling that loopback and wrk leave
#
# Examples:
#   scripts/load.sh -n 10000 build/release/src/dravo_exporter
#   scripts/load.sh -n 100000 -d 20s
#   scripts/load.sh -n 10000 -t 4 -c 64 -g plain
#
# A fake `knife` on a temporary PATH prints the fleet (pretty JSON shaped like real `knife status
# --format json` output, members the exporter ignores included); the exporter listens on a free
# loopback port. The first figure is the time from start to the end of the first scrape that holds
# every node; then each wrk run prints its own report (--latency), followed by one summary line and
# the most threads seen while it ran; at the end come VmRSS, VmHWM and the thread count, and VmRSS
# again after the settle time. Figures are those of a shared machine: run twice before trusting one.
# Needs curl, wrk, awk and python3.
set -euo pipefail

nodes=10000 threads=2 conns=8 duration=60s which=both settle=30 timeout=2s fixed=
while getopts "n:t:c:d:g:s:T:F:h" opt; do
  case $opt in
    n) nodes=$OPTARG ;;
    t) threads=$OPTARG ;;
    c) conns=$OPTARG ;;
    d) duration=$OPTARG ;;
    g) which=$OPTARG ;;
    s) settle=$OPTARG ;;
    T) timeout=$OPTARG ;;
    F) fixed=$OPTARG ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bin=${1:-build/release/src/dravo_exporter}
[[ -x $bin ]] || { echo "no executable at $bin" >&2; exit 2; }
case $which in plain) loads=(plain) ;; gzip) loads=(gzip) ;; both) loads=(plain gzip) ;;
  *) echo "-g takes plain, gzip or both" >&2; exit 2 ;; esac

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The fleet, generated once, so that the knife run costs no more than a cat of the file.
awk -v n="$nodes" 'BEGIN {
  print "["
  for (i = 0; i < n; i++) {
    name = sprintf("node-%05d.dc%d.example.com", i, i % 4)
    print "  {"
    printf "    \"name\": \"%s\",\n", name
    printf "    \"chef_environment\": \"%s\",\n", (i % 3 ? "production" : "staging")
    printf "    \"ip\": \"10.%d.%d.%d\",\n", int(i / 65536), int(i / 256) % 256, i % 256
    printf "    \"ohai_time\": 17000%d.%d,\n", 10000 + i, 123456 + i * 7
    printf "    \"platform\": \"%s\",\n", (i % 5 ? "ubuntu" : "debian")
    printf "    \"platform_version\": \"%s\",\n", (i % 5 ? "22.04" : "12.5")
    printf "    \"fqdn\": \"%s\",\n", name
    printf "    \"uptime\": \"%d days 03 hours 44 minutes 10 seconds\",\n", i % 90
    printf "    \"uptime_seconds\": %d,\n", (i % 90) * 86400 + 13450
    print "    \"kernel_release\": \"5.15.0-91-generic\","
    print "    \"roles\": [\"base\", \"webserver\"],"
    print "    \"run_list\": ["
    print "      \"role[base]\","
    print "      \"role[webserver]\","
    print "      \"recipe[nginx::default]\","
    print "      \"recipe[monitoring::agent]\","
    print "      \"recipe[security::hardening]\""
    print "    ]"
    print (i + 1 < n ? "  }," : "  }")
  }
  print "]"
}' >"$work/nodes.json"
mkdir "$work/bin"
printf '#!/bin/sh\nexec cat %q\n' "$work/nodes.json" >"$work/bin/knife"
chmod +x "$work/bin/knife"
echo "fleet: $nodes nodes, $(stat -c %s "$work/nodes.json") bytes of knife output"

port_free() { ! ss -Htln "sport = :$1" | grep -q .; }
port=
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  if port_free "$p"; then port=$p; break; fi
done
[[ -n $port ]] || { echo "no free port found" >&2; exit 1; }
url="http://127.0.0.1:$port/metrics"

status_field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
memline() {
  printf '%s: VmRSS %s kB, VmHWM %s kB, threads %s\n' "$1" "$(status_field VmRSS)" \
    "$(status_field VmHWM)" "$(status_field Threads)"
}

# Started from the poller, so that the time counts from the exec of the binary to the end of the
# first scrape that holds every node and the update stamp, without the cost of forking per poll.
read -r pid elapsed < <(python3 - "$bin" "$port" "$nodes" "$work" <<'PY'
import os, subprocess, sys, time
binary, port, nodes, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
env = dict(os.environ, PATH=work + "/bin:" + os.environ["PATH"])
with open(work + "/stderr", "wb") as err:
    start = time.monotonic()
    child = subprocess.Popen([binary, "-listen-addr", "127.0.0.1:%d" % port], env=env, stderr=err,
                             stdout=subprocess.DEVNULL, start_new_session=False)
while True:
    if child.poll() is not None:
        print(child.pid, "exited")
        sys.exit(0)
    # curl, not http.client: Python takes longer to read a large body than the exporter to send it.
    got = subprocess.run(["curl", "-sf", "-o", work + "/poll", "http://127.0.0.1:%d/metrics" % port])
    done = time.monotonic()
    if got.returncode != 0:
        time.sleep(0.005)
        continue
    body = open(work + "/poll", "rb").read()
    stamp = body.split(b"\ndravo_exporter_last_update ", 1)
    if body.count(b"\nchef_last_successful_run{") == nodes and len(stamp) == 2 and not stamp[1].startswith(b"0\n"):
        open(work + "/scrape", "wb").write(body)
        print(child.pid, "%.3f" % (done - start))
        sys.exit(0)
    time.sleep(0.005)
PY
)
[[ $elapsed != exited ]] || { echo "exporter ended:"; cat "$work/stderr"; exit 1; }
echo "start -> first complete scrape: $elapsed s"
# The update stamp is the wall-clock end of the first refresh: against the start time it tells
# the refresh's share of the figure above from the scrape's.
awk '$1 == "process_start_time_seconds" { s = $2 } $1 == "dravo_exporter_last_update" { u = $2 }
  END { if (s && u) printf "start -> first refresh published: %.2f s (start time has 10 ms steps)\n", u - s }' "$work/scrape"
body=$(stat -c %s "$work/scrape")
echo "body: $body bytes plain, $(curl -s -H 'Accept-Encoding: gzip' "$url" | wc -c) bytes gzip"
memline "before load"

# The thread count peaks while connections are open; sampled without forking.
sample_threads() {
  local most=0 key value rest
  while :; do
    while read -r key value rest; do
      [[ $key == Threads: ]] && ((value > most)) && most=$value
    done <"/proc/$pid/status"
    echo "$most" >"$work/threads"
    sleep 0.5
  done
}

for load in "${loads[@]}"; do
  header=()
  [[ $load == gzip ]] && header=(-H 'Accept-Encoding: gzip')
  echo "=== wrk -t$threads -c$conns -d$duration --timeout $timeout --latency ($load)"
  sample_threads &
  sampler=$!
  wrk -t"$threads" -c"$conns" -d"$duration" --timeout "$timeout" --latency "${header[@]}" "$url" | tee "$work/wrk"
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  echo "most threads during the $load load: $(cat "$work/threads")"
  awk -v load="$load" '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i == "timeout") { t = $(i + 1) } }
    END { if (p99 == "0.00us") p99 = "none (no request completed in time)"
          printf "summary %s: %s req/s, p99 %s, timeouts %d\n", load, rps, p99, t + 0 }' "$work/wrk"
  memline "after $load load"
done

sleep "$settle"
memline "${settle} s after the load"
if [[ -s $work/stderr ]]; then echo "exporter's standard error:"; cat "$work/stderr"; fi

if [[ -n $fixed ]]; then
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  "$fixed" "127.0.0.1:$port" "$body" 2>"$work/fixed-stderr" &
  pid=$!
  for _ in $(seq 200); do curl -sf -o /dev/null "$url" && break; sleep 0.01; done
  echo "=== the same plain load against a fixed $body-byte body (the ceiling)"
  wrk -t"$threads" -c"$conns" -d"$duration" --timeout "$timeout" --latency "$url" | tee "$work/wrk"
  awk '/Requests\/sec:/ { print "summary fixed body: " $2 " req/s" }' "$work/wrk"
fi
