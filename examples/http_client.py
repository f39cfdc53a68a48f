#!/usr/bin/env python3
"""Lists the links of the belvantor SDK, then drives a joystick move and a
stop on a paired bundle, over HTTP. Python's standard library only.

    python3 http_client.py [--address 127.0.0.1] [--http-port 32222]
                           [--link LINK_ID] [--pan 0.3] [--seconds 1]

The ports default to those of cfg/config.ini. Without --link the first paired
link is driven. Pair one first (see curl_walkthrough.sh).
"""
import argparse
import json
import sys
import time
import urllib.request


def post(base, path, request):
    """POSTs one JSON request and returns the decoded JSON reply.

    The body goes as text/plain, as a browser page would send it: the API
    takes any content type, and text/plain needs no CORS preflight."""
    data = json.dumps(request).encode()
    req = urllib.request.Request(base + path, data=data, method="POST",
                                 headers={"Content-Type": "text/plain"})
    with urllib.request.urlopen(req, timeout=5) as reply:
        body = reply.read().decode()
    # No reply from the device within about a second gives an empty body.
    return json.loads(body) if body else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--http-port", type=int, default=32222)
    parser.add_argument("--link", help="link ID (default: the first paired link)")
    parser.add_argument("--pan", type=float, default=0.3, help="joystick pan, -1 to 1")
    parser.add_argument("--seconds", type=float, default=1.0, help="how long to move")
    args = parser.parse_args()
    base = "http://%s:%d" % (args.address, args.http_port)

    links = post(base, "/v1/device", {"command": "linkStatus"})
    for link in links["data"]:
        print("link %s: %s on %s, paired %s, valid %s" % (
            link["linkID"], link["linkType"], link["portName"],
            link["isPairingDone"], link["isValid"]))

    link_id = args.link
    if link_id is None:
        paired = [l["linkID"] for l in links["data"] if l["isPairingDone"] and l["isValid"]]
        if not paired:
            sys.exit("no paired link: pair one first (see curl_walkthrough.sh)")
        link_id = paired[0]
    bundle = "/v1/bundle/" + link_id

    # A pan/tilt head takes headPan and headTilt together, each from -1 to 1
    # (clamped); a jib takes feltraPan and feltraTilt, a slider slide.
    move = post(base, bundle, {"command": "joystickMove", "headPan": args.pan, "headTilt": 0.0})
    print("joystickMove:", json.dumps(move))
    if not move or move.get("result") != "ok":
        sys.exit("the move was refused")
    time.sleep(args.seconds)
    stop = post(base, bundle, {"command": "joystickMove", "headPan": 0.0, "headTilt": 0.0})
    print("stop:", json.dumps(stop))
    if not stop or stop.get("result") != "ok":
        sys.exit("the stop was refused")


if __name__ == "__main__":
    main()
