#!/bin/sh
# A walk through the belvantor SDK's HTTP API with curl: list the links, check
# the dongle's firmware versions, pair the devices it finds over the radio,
# move a pan/tilt head with the joystick, and stop it.
#
#   sh curl_walkthrough.sh [address] [http_port] [link_id]
#
# address and http_port default to 127.0.0.1 and 32222 (cfg/config.ini's
# [httpserver] port); without link_id the first link dongle listed is used.
# Every request is a POST of one JSON object; every reply is JSON.
set -eu
address=${1:-127.0.0.1}
port=${2:-32222}
link=${3:-}
api="http://$address:$port"

# POST <path> <json>: prints the request and the reply, keeps the reply.
post() {
  printf '\n$ curl -s -X POST -H "Content-Type: text/plain" -d '"'"'%s'"'"' %s%s\n' "$2" "$api" "$1"
  reply=$(curl -s --max-time 5 -X POST -H 'Content-Type: text/plain' -d "$2" "$api$1")
  printf '%s\n' "$reply"
}

# 1. The links: every dongle and stop-motion accessory found on USB.
post /v1/device '{"command":"linkStatus"}'
if [ -z "$link" ]; then
  link=$(printf '%s' "$reply" | grep -o '"linkID":"[^"]*","linkType":"corvan"' | head -n 1 | sed 's/"linkID":"\([^"]*\)".*/\1/')
fi
[ -n "$link" ] || { echo "no link dongle listed"; exit 1; }
echo "using link $link"

# 2. The firmware versions: "true" when the dongle answered. Link commands
#    answer "firmwareUpdateRequired" while an update is required.
post "/v1/link/$link" '{"command":"checkLinkVersionUpdate"}'
[ "$reply" = "true" ] || { echo "the dongle did not answer its version check"; exit 1; }

# 3. Pairing over the radio: scan, read what was found, pair it all.
post "/v1/link/$link" '{"command":"wirelessPairingScanStart"}'
sleep 2
post "/v1/link/$link" '{"command":"wirelessPairingScanResults"}'
macs=$(printf '%s' "$reply" | grep -o '"mac":"[^"]*"' | sed 's/"mac":\("[^"]*"\)/\1/' | paste -sd, -)
count=$(printf '%s' "$reply" | grep -o '"mac":' | wc -l | tr -d ' ')
[ "$count" -gt 0 ] || { echo "no device found by the scan"; exit 1; }
post "/v1/link/$link" '{"command":"wirelessPairingScanStop"}'
post "/v1/link/$link" "{\"command\":\"wirelessPairingCreateBundle\",\"deviceCount\":$count,\"forcedMasterDevice\":\"none\",\"macList\":[$macs]}"

# The link reports "isPairingDone":true once the devices answer. Until then
# the bundle answers "ok" to every command and carries nothing out, and its
# status may still show devices paired before: only isPairingDone tells.
# (While the pairing runs, wirelessPairingStatus tells its state; once the
# link is paired, pairing commands are refused with a message.)
tries=0
until post "/v1/link/$link" '{"command":"status"}' >/dev/null && printf '%s' "$reply" | grep -q '"isPairingDone":true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 20 ]; then
    printf '%s\n' "$reply"
    echo "nothing is paired: the link $link does not report \"isPairingDone\":true after 10 s, so no move is sent"
    exit 1
  fi
  sleep 0.5
done
printf '%s\n' "$reply"

# 4. Move: the joystick takes headPan and headTilt together, each -1 to 1.
post "/v1/bundle/$link" '{"command":"joystickMove","headPan":0.3,"headTilt":0.0}'
[ "$reply" = '{"result":"ok"}' ] || { echo "the move was refused"; exit 1; }
sleep 1

# 5. Stop: the joystick at rest.
post "/v1/bundle/$link" '{"command":"joystickMove","headPan":0.0,"headTilt":0.0}'
[ "$reply" = '{"result":"ok"}' ] || { echo "the stop was refused"; exit 1; }

# An unpaired bundle answers "ok" too: the moves were carried out only if
# the link is still paired.
post "/v1/link/$link" '{"command":"status"}'
printf '%s' "$reply" | grep -q '"isPairingDone":true' ||
  { echo "the link is no longer paired: the moves may not have been carried out"; exit 1; }
echo
echo "done"
