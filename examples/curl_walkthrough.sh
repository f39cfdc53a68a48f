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

# The link reports "isPairingDone" once the devices answer; the bundle's
# status then holds their readings.
tries=0
until post "/v1/bundle/$link/status" '{}' >/dev/null && printf '%s' "$reply" | grep -q '"deviceInfo"'; do
  tries=$((tries + 1))
  [ "$tries" -lt 20 ] || { echo "the devices did not report"; exit 1; }
  sleep 0.5
done
# (While the pairing runs, wirelessPairingStatus tells its state; once the
# link is paired, pairing commands are refused with a message.)
post "/v1/link/$link" '{"command":"status"}'

# 4. Move: the joystick takes headPan and headTilt together, each -1 to 1.
post "/v1/bundle/$link" '{"command":"joystickMove","headPan":0.3,"headTilt":0.0}'
[ "$reply" = '{"result":"ok"}' ] || { echo "the move was refused"; exit 1; }
sleep 1

# 5. Stop: the joystick at rest.
post "/v1/bundle/$link" '{"command":"joystickMove","headPan":0.0,"headTilt":0.0}'
[ "$reply" = '{"result":"ok"}' ] || { echo "the stop was refused"; exit 1; }
echo
echo "done"
