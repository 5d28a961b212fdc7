#!/usr/bin/env bash
# The main job: builds the Agent, starts a local S3-compatible server (s3rver)
# and the Agent pointed at it, uploads a picture, a PDF, a screen note and a
# logo with quorvandel-agentctl, prints the stored objects' URLs, reads one
# back, and stops everything. Everything stays on 127.0.0.1 and in a scratch
# folder that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvandel-demo.XXXXXX")
source "$here/scripts/lib.sh"
cleanup_more() { rm -rf "$scratch"; }

port=$(free_port)

# The Agent's world: its own XDG folders, settings from the environment only.
mkdir -p "$scratch"/{runtime,config,data,cache,tmp,s3,files}
chmod 700 "$scratch/runtime"
export XDG_RUNTIME_DIR=$scratch/runtime XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_CACHE_HOME=$scratch/cache TMPDIR=$scratch/tmp HOME=$scratch
export QUORVANDEL_AGENT_CONFIG=$scratch/config/none.conf
export QT_QPA_PLATFORM=offscreen QUORVANDEL_NETWORK_REACHABILITY=unreachable
export QUORVANDEL_S3_ENDPOINT=127.0.0.1:$port QUORVANDEL_S3_SECURE=false QUORVANDEL_S3_ADDRESSING=path
export QUORVANDEL_S3_BUCKET=quorvandel QUORVANDEL_S3_ACCESS_KEY_ID=S3RVER QUORVANDEL_S3_SECRET_ACCESS_KEY=S3RVER
# s3rver 3.5.0 signs multipart requests differently from the service ("?uploads="),
# so against it files go as single PUTs, up to its 5 GiB (a real bucket takes the
# default 64MiB). The demo says so, for a run with files of its own.
export QUORVANDEL_S3_MULTIPART_THRESHOLD=5GiB

echo "demo: s3rver 3.5.0 on 127.0.0.1:$port (files up to $QUORVANDEL_S3_MULTIPART_THRESHOLD go in one request: s3rver takes no multipart uploads of the Agent)"
tests/node_modules/.bin/s3rver --address 127.0.0.1 --port "$port" --directory "$scratch/s3" \
  --configure-bucket quorvandel --silent >"$scratch/s3rver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

echo "demo: starting quorvandel-agent"
./build/apps/quorvandel-agent 2>"$scratch/agent.log" &
agent=$!
pids+=($agent)
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/quorvandel/com.quorvandel.Agent.socket" ] && break
  sleep 0.1
done

# Sample content: a photo, a PDF, a screen note with its thumbnail, a logo.
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
convert -size 800x600 gradient:navy-gold -font "$font" -fill white -pointsize 64 -gravity center \
  -annotate 0 "Team Photo" "$scratch/files/Team Photo.jpg"
# (Debian's ImageMagick policy refuses to write PDF; this one is built by hand.)
python3 "$here/scripts/make-pdf.py" "$scratch/files/Agenda.pdf" "Agenda: quarterly review" \
  "1. Numbers of the quarter" "2. Budget for the next one" "3. Questions"
convert -size 1280x720 plasma:fractal "$scratch/files/note.jpg"
convert "$scratch/files/note.jpg" -resize 160x90 "$scratch/files/note_thumb.jpg"
convert -size 256x256 xc:teal -fill white -draw "circle 128,128 128,40" "$scratch/files/logo.jpg"

ctl=./build/apps/quorvandel-agentctl
"$ctl" login
echo "demo: uploading for user demo-user, meeting demo-meeting"
"$ctl" upload --user demo-user --meeting demo-meeting \
  --screen-note 17="$scratch/files/note.jpg",thumb="$scratch/files/note_thumb.jpg" \
  --logo L1="$scratch/files/logo.jpg",path=/art/logo_high.jpg \
  "$scratch/files/Team Photo.jpg" "$scratch/files/Agenda.pdf" 2>&1 | tee "$scratch/stored.txt"
# (Its progress lines and its URL lines share the one pipe: each line whole, in the order written.)

first_url=$(sed -n 's/^[^>]* -> \(http[^ ]*\).*/\1/p' "$scratch/stored.txt" | head -n 1)
echo "demo: reading back $first_url"
curl -sf "$first_url" | cmp - "$scratch/files/Team Photo.jpg" && echo "demo: the stored photo matches byte for byte"
echo "demo: objects in the bucket:"
(cd "$scratch/s3/quorvandel" && find . -type f -name '*._S3rver_object' | sed 's/^\.\//  /; s/\._S3rver_object$//' | sort)

"$ctl" status
"$ctl" terminate --wait
status=0
wait "$agent" || status=$?
((status == 0)) || { echo "demo: the Agent ended with status $status; its log:" >&2; cat "$scratch/agent.log" >&2; exit 1; }
echo "demo: pictures of the status menus:"
MENUS_OUT="$here/build/demo-menus" bash "$here/scripts/render-menus.sh" "$here/build" | grep png | sed 's/^/  /'
echo "demo: done"
